#pragma once

#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/lastfm_row.hpp"
#include "state/listenbrainz_row.hpp"
#include "state/love_offer.hpp"
#include "util/result.hpp"

namespace wrenlet {

// Why the server waits for its port with the tray up (`none` once it serves).
enum class PortWait { none, earlier_run, reserved, other_user };

// How the server ended (it never ends on its own while it serves): whether another companion
// answers on its port, and the server's error text.
struct ServerEnd {
    bool another_companion = false;
    std::string error;
    // The port is held by a process of another account of this computer: its companion (which
    // turns us away without a word), or, with `another_program`, a program that answered as
    // something else.
    bool another_account = false;
    bool another_program = false;
};

// Reports from the server side to the main thread: the extension's status (unbounded in
// principle, but a report is one bool and they come at most once per heartbeat period), the
// Last.fm line and the live track (only the newest of each counts), the outcome of each love
// the user asked for (one at a time: the item cannot be chosen while one is on its way) and,
// once, the server's end. No call blocks on the main
// thread; each wakes the main loop.
class StatusChannel {
public:
    explicit StatusChannel(std::function<void()> wake) : wake_(std::move(wake)) {}

    void send(bool connected) { push(values_, connected); }
    std::vector<bool> take_all() { return take_queued(values_); }

    void send_lastfm_row(LastfmRow row) { replace(lastfm_row_, std::move(row)); }
    std::optional<LastfmRow> take_lastfm_row() { return take(lastfm_row_); }
    void send_listenbrainz_row(ListenbrainzRow row) { replace(listenbrainz_row_, std::move(row)); }
    std::optional<ListenbrainzRow> take_listenbrainz_row() { return take(listenbrainz_row_); }

    void send_live_track(std::optional<LiveTrack> track) { replace(live_track_, std::move(track)); }
    std::optional<std::optional<LiveTrack>> take_live_track() { return take(live_track_); }

    struct LoveOutcome {
        LiveTrack track;
        bool loved = false;
    };
    void send_love_outcome(LiveTrack track, bool loved) { push(love_outcomes_, LoveOutcome{std::move(track), loved}); }
    std::vector<LoveOutcome> take_love_outcomes() { return take_queued(love_outcomes_); }

    // Why the server waits for its port, or `none` once it listens.
    void send_port_wait(PortWait waiting) { replace(port_wait_, waiting); }
    std::optional<PortWait> take_port_wait() { return take(port_wait_); }

    // The window switched "Do not disturb": the tray's check follows.
    void send_do_not_disturb(bool on) { replace(do_not_disturb_, on); }
    std::optional<bool> take_do_not_disturb() { return take(do_not_disturb_); }

    // The window asks for autostart on or off; the main thread, which owns the switch, answers
    // through `done`.
    struct AutostartRequest {
        bool on = false;
        std::shared_ptr<std::promise<Result<void>>> done;
    };
    void send_autostart_request(AutostartRequest request) { push(autostart_requests_, std::move(request)); }
    std::vector<AutostartRequest> take_autostart_requests() { return take_queued(autostart_requests_); }

    // The language changed: the tray's rows are said again.
    void send_relabel() { replace(relabel_, true); }
    bool take_relabel() { return take(relabel_).has_value(); }

    // The window asks for the log's folder in the file manager; the main thread answers through
    // `done`, so that a failure shows in the page.
    struct FolderRequest {
        std::shared_ptr<std::promise<Result<void>>> done;
    };
    void send_open_log_folder(FolderRequest request) { push(folder_requests_, std::move(request)); }
    std::vector<FolderRequest> take_open_log_folder() { return take_queued(folder_requests_); }
    // A second start of the program asked for the window.
    void send_open_window() { replace(open_window_, true); }
    bool take_open_window() { return take(open_window_).has_value(); }

    void send_server_end(ServerEnd end) { replace(server_end_, std::move(end)); }
    std::optional<ServerEnd> take_server_end() { return take(server_end_); }

private:
    // A report where every one counts, in order.
    template <class T>
    void push(std::deque<T>& queue, T value) {
        {
            std::lock_guard lock(mutex_);
            queue.push_back(std::move(value));
        }
        wake_();
    }

    template <class T>
    std::vector<T> take_queued(std::deque<T>& queue) {
        std::lock_guard lock(mutex_);
        std::vector<T> taken(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
        queue.clear();
        return taken;
    }

    // A report where only the newest counts: it replaces one not yet taken.
    template <class T>
    void replace(std::optional<T>& slot, T value) {
        {
            std::lock_guard lock(mutex_);
            slot = std::move(value);
        }
        wake_();
    }

    template <class T>
    std::optional<T> take(std::optional<T>& slot) {
        std::lock_guard lock(mutex_);
        return std::exchange(slot, std::nullopt);
    }

    std::function<void()> wake_;
    std::mutex mutex_;
    std::deque<bool> values_;
    std::optional<LastfmRow> lastfm_row_;
    std::optional<ListenbrainzRow> listenbrainz_row_;
    std::optional<std::optional<LiveTrack>> live_track_;
    std::deque<LoveOutcome> love_outcomes_;
    std::optional<PortWait> port_wait_;
    std::deque<FolderRequest> folder_requests_;
    std::optional<bool> open_window_;
    std::optional<bool> do_not_disturb_;
    std::optional<bool> relabel_;
    std::deque<AutostartRequest> autostart_requests_;
    std::optional<ServerEnd> server_end_;
};

}  // namespace wrenlet
