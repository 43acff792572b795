// fontconfig picks the files. It always answers with its nearest match, so weight and
// coverage are checked here rather than trusted.
#include <fontconfig/fontconfig.h>

#include <memory>
#include <mutex>

#include "render/font_candidates.hpp"
#include "render/font_fallback.hpp"

namespace wrenlet {
namespace {

// Caps each list returned, and the title role's list of lighter faces, since a sorted set can name
// every installed font.
constexpr std::size_t max_candidates = 6;

struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
// Destroying the set also drops its hold on the patterns in it, so file names read from them must
// be copied out before then.
struct FontSetDeleter {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};

// In fontconfig's name syntax the families before the colon are in order of preference and the
// properties follow it.
const char* pattern_for(FontRole role) {
    switch (role) {
        case FontRole::Title: return "Open Sans,Noto Sans,DejaVu Sans,sans-serif:weight=semibold";
        case FontRole::Body:
        case FontRole::Footer: return "Noto Sans,DejaVu Sans,sans-serif:weight=regular";
        case FontRole::Symbol: return "sans-serif";
    }
    return "sans-serif";
}

std::mutex fontconfig_lock;  // fontconfig's default configuration is not safe to build concurrently

}  // namespace

std::vector<std::filesystem::path> font_candidates(FontRole role) {
    std::lock_guard lock(fontconfig_lock);
    std::vector<std::filesystem::path> files;
    if (!FcInit()) return files;
    std::unique_ptr<FcPattern, PatternDeleter> pattern(
        FcNameParse(reinterpret_cast<const FcChar8*>(pattern_for(role))));
    if (!pattern) return files;
    // The configuration's rules go first, then defaults fill what is still unset; FcFontSort
    // expects a pattern that has had both.
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    // FcFalse turns trimming off. With it on, fontconfig would drop faces that add no new
    // characters, and the semibold or regular ones wanted below could be among them.
    std::unique_ptr<FcFontSet, FontSetDeleter> sorted(FcFontSort(nullptr, pattern.get(), FcFalse, nullptr, &result));
    if (!sorted) return files;

    // The note sign for symbols; for text, a plain letter that weeds out fonts of signs only.
    const FcChar32 needed = role == FontRole::Symbol ? 0x266A : 'A';
    std::vector<std::filesystem::path> lighter;  // title role: regular faces, after the semibold ones
    for (int i = 0; i < sorted->nfont && files.size() < max_candidates; ++i) {
        FcPattern* font = sorted->fonts[i];
        FcChar8* file = nullptr;
        FcChar8* format = nullptr;
        FcCharSet* charset = nullptr;
        int index = 0;
        if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
        // The index stays 0 when the pattern has none.
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        if (index != 0) continue;  // only the first face of a file is read
        if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) == FcResultMatch) {
            const std::string kind(reinterpret_cast<const char*>(format));
            // Bitmap and Type 1 formats are passed over; a face that names no format is let
            // through.
            if (kind != "TrueType" && kind != "CFF") continue;
        }
        // The character set still belongs to the pattern, so it is not destroyed here.
        if (FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch || !FcCharSetHasChar(charset, needed)) {
            continue;
        }
        // Stands for a face that states no weight.
        int weight = FC_WEIGHT_REGULAR;
        FcPatternGetInteger(font, FC_WEIGHT, 0, &weight);
        // A title takes semibold to bold at once. Regular faces are put aside, while those between
        // (medium), lighter or heavier (black) are dropped.
        if (role == FontRole::Title && (weight < FC_WEIGHT_DEMIBOLD || weight > FC_WEIGHT_BOLD)) {
            if (weight == FC_WEIGHT_REGULAR && lighter.size() < max_candidates) lighter.emplace_back(reinterpret_cast<const char*>(file));
            continue;
        }
        // Body and footer take regular faces only; a symbol face may have any weight, as the
        // character matters more.
        if (role != FontRole::Title && role != FontRole::Symbol && weight != FC_WEIGHT_REGULAR) continue;
        files.emplace_back(reinterpret_cast<const char*>(file));
    }
    // Fills the places left: two semibold and six regular faces give the two, then the first four
    // regular ones.
    for (auto& file : lighter) {
        if (files.size() >= max_candidates) break;
        files.push_back(std::move(file));
    }
    return files;
}

std::vector<FontFile> fallback_candidates(char32_t c) {
    std::lock_guard lock(fontconfig_lock);
    std::vector<FontFile> files;
    if (!FcInit()) return files;
    std::unique_ptr<FcPattern, PatternDeleter> pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
    FcCharSet* wanted = FcCharSetCreate();
    // Either allocation can fail alone, and the character set has no smart pointer to free it.
    if (!pattern || !wanted) {
        if (wanted) FcCharSetDestroy(wanted);
        return files;
    }
    FcCharSetAddChar(wanted, c);
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted);
    // The pattern keeps its own reference, so ours can go at once.
    FcCharSetDestroy(wanted);
    // An emoji in colour where a colour font has it.
    if (emoji_presentation(c)) FcPatternAddBool(pattern.get(), FC_COLOR, FcTrue);
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcFontSet, FontSetDeleter> sorted(FcFontSort(nullptr, pattern.get(), FcFalse, nullptr, &result));
    if (!sorted) return files;
    for (int i = 0; i < sorted->nfont && files.size() < max_candidates; ++i) {
        FcPattern* font = sorted->fonts[i];
        FcChar8* file = nullptr;
        FcCharSet* charset = nullptr;
        int index = 0;
        if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
        // The sort only ranks fonts by closeness, so many in the set lack the character.
        if (FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch || !FcCharSetHasChar(charset, c)) continue;
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        // The low 16 bits are the face's place in the file and the bits above name an instance, so
        // 0x10000 is skipped. Later faces of a collection, such as 2, are kept here, unlike in
        // font_candidates.
        if (index < 0 || index > 0xFFFF) continue;  // a named instance of a variable font: its default face serves
        files.push_back(FontFile{reinterpret_cast<const char*>(file), static_cast<unsigned>(index)});
    }
    return files;
}

// fontconfig already lists every font it knows, per user or not.
std::optional<std::string> system_font_bytes(FontRole) { return std::nullopt; }

}  // namespace wrenlet
