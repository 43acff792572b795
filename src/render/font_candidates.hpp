#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wrenlet {

enum class FontRole { Title, Body, Footer, Symbol };

// Font files for a role, best first. The title wants a semibold face, the symbol role a face
// with the note "♪"; each popup takes the first file of each role that parses.
std::vector<std::filesystem::path> font_candidates(FontRole role);

// When no candidate file parses: the bytes of the face the system itself uses for the role,
// wherever it keeps them (fonts installed for one user, or a system with an empty fonts
// folder). None where the candidates already cover every installed font.
std::optional<std::string> system_font_bytes(FontRole role);

// One face of a font file.
struct FontFile {
    std::filesystem::path path;
    unsigned index = 0;
};

// Faces that may have `c`, best first, for a character none of a role's own faces has (a title
// in Japanese, an emoji). Callers check each for the character.
std::vector<FontFile> fallback_candidates(char32_t c);

}  // namespace wrenlet
