#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace wrenlet {

// What the tray's ListenBrainz line says; no line at all while no token is set.
struct ListenbrainzRow {
    enum class Link { connected, not_connected, not_signed_in };
    bool shown = false;
    Link link = Link::not_connected;
    std::string user_name;  // empty until the token was checked
    std::size_t waiting = 0;
    std::size_t refused = 0;  // listens ListenBrainz refused, kept aside (not on the line)
    bool operator==(const ListenbrainzRow&) const = default;
};

// "ListenBrainz: connected as ann · 2 listens waiting" and its kin; nullopt when not shown.
std::optional<std::string> listenbrainz_row_text(const ListenbrainzRow& row);

using ListenbrainzRowNotifier = std::function<void(const ListenbrainzRow&)>;

// Gathers the row's inputs (the link, the store's count) and reports the row each time it reads
// differently. Called with the lock guarding each input held, so reports follow the changes
// in order; the reporter's own lock is the innermost and the notifier never blocks.
class ListenbrainzRowReporter {
  public:
    explicit ListenbrainzRowReporter(ListenbrainzRowNotifier notify) : notify_(std::move(notify)) {}

    void set_link(bool shown, ListenbrainzRow::Link link, std::string user_name);
    void set_waiting(std::size_t listens);
    void set_refused(std::size_t listens);
    ListenbrainzRow current() const;

  private:
    void report_locked();

    ListenbrainzRowNotifier notify_;
    mutable std::mutex mutex_;
    ListenbrainzRow row_;
    std::optional<ListenbrainzRow> reported_;
};

}  // namespace wrenlet
