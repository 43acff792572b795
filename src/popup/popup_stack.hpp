#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "popup/popup_request.hpp"
#include "popup/popup_timeline.hpp"

namespace wrenlet {

// Popups on screen stack up from the corner: the newest sits at the corner, each older one a
// popup height and a small gap above the next newer one, and moves down again when a slot
// below frees. A new track popup also ends every older track popup (it stands for a track that
// no longer plays), and what no longer fits on the monitor ends at once.

inline constexpr int popup_stack_step = 120 + 8;  // one popup height and a small gap

// Where one popup goes.
struct StackPlace {
    int slot = 0;           // 0: the corner; k: k steps above it
    bool fade_out = false;  // a newer track popup replaced it: it fades out from where it is
    bool drop = false;      // beyond the slots that fit: it ends at once
    bool operator==(const StackPlace&) const = default;
};

// The places of the popups on screen, given oldest first, for `capacity` slots.
std::vector<StackPlace> assign_slots(const std::vector<PopupKind>& oldest_first, int capacity);

// How many popups drawn at `scale` fit above the corner on a monitor `height` pixels high (at
// least one).
int slots_that_fit(int monitor_height, float scale = 1.0f);

// Eases a popup's lift to its slot's with the slide-in's curve, over the slide-in's 180 ms.
class SlotGlide {
public:
    // The lift in pixels `now_ms` after the popup's start, heading for `target`.
    int lift(int target, std::int64_t now_ms);
    bool moving(std::int64_t now_ms) const { return from_ != to_ && now_ms - start_ms_ < duration_ms; }

private:
    static constexpr std::int64_t duration_ms = 180;
    int at(std::int64_t now_ms) const;

    int from_ = 0;
    int to_ = 0;
    std::int64_t start_ms_ = 0;
    bool placed_ = false;
};

// The popups on screen, across the popup threads. Each popup opens its entry before its first
// frame, asks for its place every frame and closes the entry when its window goes. Every change
// wakes the other popups through the function they gave, called with the stack's lock held:
// it must only signal (write to a descriptor, post a message).
class PopupStack {
public:
    using Wake = std::function<void()>;

    std::uint64_t open(PopupKind kind, Wake wake);
    void close(std::uint64_t id);
    StackPlace place(std::uint64_t id, int capacity) const;

private:
    struct Entry {
        std::uint64_t id;
        PopupKind kind;
        Wake wake;
    };
    void wake_others(std::uint64_t id) const;

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // oldest first
    std::uint64_t next_id_ = 1;
};

// The program's one stack.
PopupStack& popup_stack();

// A popup's entry in the program's stack for as long as it lives.
class StackEntry {
public:
    StackEntry(PopupKind kind, PopupStack::Wake wake) : id_(popup_stack().open(kind, std::move(wake))) {}
    ~StackEntry() { popup_stack().close(id_); }
    StackEntry(const StackEntry&) = delete;
    StackEntry& operator=(const StackEntry&) = delete;

    StackPlace place(int capacity) const { return popup_stack().place(id_, capacity); }

private:
    std::uint64_t id_;
};

// A popup's frames within the stack, the same on every system: its place each frame, the
// fade-out a newer track popup asks for, and the glide to its slot.
class StackedPopup {
public:
    StackedPopup(PopupKind kind, PopupStack::Wake wake) : entry_(kind, std::move(wake)) {}

    // The frame `elapsed_ms` after the popup's start, drawn at `scale` on a monitor
    // `monitor_height` pixels high; nothing when the popup must go at once.
    std::optional<FrameTiming> frame(std::int64_t elapsed_ms, int monitor_height, float scale);
    // Whether nothing changes until the fade-out unless the stack or the desktop wakes the
    // popup: the still phase, with no early end asked for and no glide under way.
    bool resting(std::int64_t elapsed_ms, bool picture = true) const {
        return in_still_phase(elapsed_ms, picture) && !end_asked_ && !glide_.moving(elapsed_ms);
    }

private:
    StackEntry entry_;
    SlotGlide glide_;
    std::optional<std::int64_t> end_asked_;
};

}  // namespace wrenlet
