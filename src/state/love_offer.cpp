#include "state/love_offer.hpp"

#include <fmt/format.h>

#include "i18n/translate.hpp"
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

std::string love_item_text(std::string_view track) {
    return fmt::format(fmt::runtime(i18n::tr("Love “{}” on Last.fm")), short_title(track));
}

std::string loved_item_text(std::string_view track) {
    return fmt::format(fmt::runtime(i18n::tr("Loved “{}” ♥")), short_title(track));
}

}  // namespace wrenlet

namespace wrenlet {

std::optional<LiveTrack> LoveOffer::choose() {
    const auto shown = view();
    if (!shown || !shown->enabled) return std::nullopt;
    sending_ = live_;
    return live_;
}

void LoveOffer::outcome(const LiveTrack& track, bool loved) {
    if (sending_ == track) sending_.reset();
    if (loved) loved_ = track;
}

std::optional<LoveItemView> LoveOffer::view() const {
    if (!live_ || !session_key_) return std::nullopt;
    if (loved_ == live_) return LoveItemView{loved_item_text(live_->track), false};
    return LoveItemView{love_item_text(live_->track), sending_ != live_};
}

}  // namespace wrenlet
