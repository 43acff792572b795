#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wrenlet {

// The play the browser extension reports as playing now, as Last.fm names it.
struct LiveTrack {
    std::string artist;
    std::string track;

    bool operator==(const LiveTrack&) const = default;
};

// Told of the live track whenever the extension reports one, and of nullopt once it is gone.
using LiveTrackNotifier = std::function<void(const std::optional<LiveTrack>&)>;
// Told once per love the user asked for: whether Last.fm took it.
using LoveOutcomeNotifier = std::function<void(const LiveTrack&, bool loved)>;

// The tray item that loves the playing track on Last.fm, before and after: the title is cut to
// 40 characters, the last of them "…", so a long title keeps the menu narrow.
std::string love_item_text(std::string_view track);
std::string loved_item_text(std::string_view track);

// How the item looks: its text and whether it can be chosen.
struct LoveItemView {
    std::string text;
    bool enabled = false;

    bool operator==(const LoveItemView&) const = default;
};

// What the tray offers to love, on the main thread: the live track while a session key is held,
// once loved shown as such (and not sent again), and not offered a second time while a love is
// on its way.
class LoveOffer {
public:
    void set_live_track(std::optional<LiveTrack> track) { live_ = std::move(track); }
    void set_session_key(bool held) { session_key_ = held; }

    // The user chose the item: the track to love, or nullopt when there is nothing to send.
    std::optional<LiveTrack> choose();
    // The answer to a love: a failure leaves the item available again.
    void outcome(const LiveTrack& track, bool loved);

    // The item, or nullopt when it is not shown.
    std::optional<LoveItemView> view() const;

private:
    std::optional<LiveTrack> live_;
    bool session_key_ = false;
    std::optional<LiveTrack> sending_;
    std::optional<LiveTrack> loved_;  // the last one Last.fm took
};

}  // namespace wrenlet
