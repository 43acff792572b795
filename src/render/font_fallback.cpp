#include "render/font_fallback.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>
#include <mutex>
#include <string>

#include "render/font_candidates.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {

bool emoji_presentation(char32_t c) {
    return c == 0x20E3 /* the keycap that encloses a digit */ || (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) ||
           (c >= 0x1F1E6 && c <= 0x1F1FF);
}

namespace {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

bool in_ranges(const Ranges& ranges, char32_t c) {
    auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                  [](char32_t value, const auto& range) { return value < range.first; });
    return after != ranges.begin() && c <= std::prev(after)->second;
}

}  // namespace

std::optional<Font> fallback_font(char32_t c) {
    static std::mutex mutex;
    // Faces that serve some character stay in memory (a CJK collection is tens of megabytes);
    // of every other file looked at only its character ranges are kept, so it is read once.
    static std::map<std::pair<std::string, unsigned>, Font> faces;
    static std::map<std::pair<std::string, unsigned>, Ranges> ranges;
    static std::map<char32_t, const Font*> answers;  // nullptr: no installed font has it
    std::lock_guard lock(mutex);
    if (auto known = answers.find(c); known != answers.end()) {
        if (!known->second) return std::nullopt;
        return known->second->share();
    }
    const Font* found = nullptr;
    for (const FontFile& file : fallback_candidates(c)) {
        const auto key = std::make_pair(fs::path_to_utf8(file.path), file.index);
        if (auto kept = faces.find(key); kept != faces.end()) {
            if (kept->second.covers(c)) {
                found = &kept->second;
                break;
            }
            continue;
        }
        if (auto seen = ranges.find(key); seen != ranges.end() && !in_ranges(seen->second, c)) continue;
        auto opened = Font::open(file.path, file.index);
        if (opened && opened->covers(c)) {
            ranges.erase(key);
            found = &faces.emplace(key, std::move(*opened)).first->second;
            break;
        }
        ranges[key] = opened ? opened->coverage() : Ranges{};
    }
    answers.emplace(c, found);
    if (!found) return std::nullopt;
    return found->share();
}

}  // namespace wrenlet
