#pragma once

#include <filesystem>
#include <vector>

namespace wrenlet {

enum class FontRole { Title, Body, Footer, Symbol };

// Font files for a role, best first. The title wants a semibold face, the symbol role a face
// with the note "♪"; each popup takes the first file of each role that parses.
std::vector<std::filesystem::path> font_candidates(FontRole role);

}  // namespace wrenlet
