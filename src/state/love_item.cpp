#include "state/love_item.hpp"

#include "util/text.hpp"

namespace wrenlet {
namespace {

constexpr std::size_t max_title_chars = 40;

std::string short_title(std::string_view track) {
    const std::string trimmed = text::trim(track);
    std::u32string chars = text::decode_utf8(trimmed);
    if (chars.size() <= max_title_chars) return trimmed;
    chars.resize(max_title_chars - 1);
    chars.push_back(U'…');
    return text::encode_utf8(chars);
}

}  // namespace

std::string love_item_text(std::string_view track) { return "Love “" + short_title(track) + "” on Last.fm"; }

std::string loved_item_text(std::string_view track) { return "Loved “" + short_title(track) + "” ♥"; }

}  // namespace wrenlet
