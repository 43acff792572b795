/*
 * Keeps the list of open popups and works out each one's slot, early end and height above the
 * corner. Opening or closing an entry wakes the other popups, and each then asks for its own place
 * from its own frame call, so no popup moves another. The list is shared between threads under one
 * mutex, while the glide and the early end belong to a single popup.
 */
#include "popup/popup_stack.hpp"

#include "popup/popup_scale.hpp"

#include <algorithm>
#include <cmath>

namespace wrenlet {

std::vector<StackPlace> assign_slots(const std::vector<PopupKind>& oldest_first, int capacity) {
    std::vector<StackPlace> places(oldest_first.size());
    const int count = static_cast<int>(oldest_first.size());
    bool newer_track = false;
    // Runs from newest to oldest, so newer_track already tells whether a later track exists. For
    // track, status, track with capacity 2 the slots are 2, 1, 0, and the oldest is both faded and
    // dropped.
    for (int i = count - 1; i >= 0; --i) {
        StackPlace& place = places[static_cast<std::size_t>(i)];
        place.slot = count - 1 - i;
        place.drop = place.slot >= std::max(1, capacity);
        if (oldest_first[static_cast<std::size_t>(i)] == PopupKind::track) {
            place.fade_out = newer_track;
            newer_track = true;
        }
    }
    return places;
}

// At 1080 pixels and scale 1, (1080 - 182) / 128 truncates to 7, so 8 popups fit.
int slots_that_fit(int monitor_height, float scale) {
    // The corner popup's window starts 182 pixels above the bottom; each slot above needs a step.
    return 1 + std::max(0, (monitor_height - scaled_length(182, scale)) / scaled_length(popup_stack_step, scale));
}

int SlotGlide::at(std::int64_t now_ms) const {
    const float x = std::clamp(static_cast<float>(now_ms - start_ms_) / static_cast<float>(duration_ms), 0.0f, 1.0f);
    // Fast at first, then slower, and exactly 1 at the end: halfway through the time gives 0.55 /
    // 1.05, about 0.52.
    const float eased = std::min(1.0f, 1.1f * x / (0.1f * x + 1.0f));
    return from_ + static_cast<int>(std::round(static_cast<float>(to_ - from_) * eased));
}

int SlotGlide::lift(int target, std::int64_t now_ms) {
    if (!placed_) {
        // A popup starts in its slot: its own slide-in is sideways.
        placed_ = true;
        from_ = to_ = target;
        start_ms_ = now_ms;
    } else if (target != to_) {
        // A new target in mid-glide starts from the height reached so far, so the popup does not
        // jump. This must come first, as at() reads the old to_ and start_ms_.
        from_ = at(now_ms);
        to_ = target;
        start_ms_ = now_ms;
    }
    return at(now_ms);
}

std::uint64_t PopupStack::open(PopupKind kind, Wake wake) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    // Appending keeps the list oldest first, the order assign_slots relies on.
    entries_.push_back(Entry{id, kind, std::move(wake)});
    wake_others(id);
    return id;
}

void PopupStack::close(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
    wake_others(id);
}

StackPlace PopupStack::place(std::uint64_t id, int capacity) const {
    std::lock_guard lock(mutex_);
    std::vector<PopupKind> kinds;
    kinds.reserve(entries_.size());
    std::size_t index = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        kinds.push_back(entries_[i].kind);
        if (entries_[i].id == id) index = i;
    }
    if (index == entries_.size()) return StackPlace{};  // not open: the corner, as alone
    return assign_slots(kinds, capacity)[index];
}

// Callers hold mutex_, which is not recursive: a wake function that called back into the stack
// would deadlock.
void PopupStack::wake_others(std::uint64_t id) const {
    for (const Entry& entry : entries_) {
        if (entry.id != id && entry.wake) entry.wake();
    }
}

std::optional<FrameTiming> StackedPopup::frame(std::int64_t elapsed_ms, int monitor_height, float scale) {
    const StackPlace place = entry_.place(slots_that_fit(monitor_height, scale));
    if (place.drop) return std::nullopt;
    // Set only once: moving it on every frame would keep pushing the end of the fade-out away.
    if (place.fade_out && !end_asked_) end_asked_ = elapsed_ms;
    FrameTiming timing = frame_timing(elapsed_ms, end_asked_);
    // The step is scaled before it is multiplied, so slots are evenly spaced: at 1.25 it is 160
    // pixels, and slot 2 lies at 320.
    timing.lift = glide_.lift(place.slot * scaled_length(popup_stack_step, scale), elapsed_ms);
    return timing;
}

PopupStack& popup_stack() {
    static PopupStack stack;
    return stack;
}

}  // namespace wrenlet
