#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plays/pending_scrobble.hpp"
#include "plays/queue_names.hpp"
#include "plays/store_notice.hpp"
#include "util/result.hpp"

namespace wrenlet {

// A play Last.fm refused on its own (not for the session, the key or the network): it is kept
// with Last.fm's words, and never sent again by the program.
struct RefusedPlay {
    PendingScrobble play;
    std::string error;
    std::int64_t refused_at = 0;
    // Names the credentials, API root and proxy the refusal came under (a digest, no secret):
    // under others the play is worth another try. Empty in files of earlier versions.
    std::string context;
    // The refusal as the user reads it (not kept: the history keeps it with the play's fate).
    std::string shown{};
};

std::string serialize_refused_plays(const std::vector<RefusedPlay>& plays);
Result<std::vector<RefusedPlay>> parse_refused_plays(std::string_view text);

class PlaysDatabase;

// The target's refused plays in the plays database. Plays are added before they leave the
// queue, so a refused play is always in one or the other. Thread-safe.
class RefusedStore {
public:
    // The oldest refusals go past this many; each is a line on standard error.
    static constexpr std::size_t capacity = 500;

    RefusedStore(std::function<Result<std::shared_ptr<PlaysDatabase>>()> database, QueueNames names = QueueNames::lastfm());

    Result<std::vector<RefusedPlay>> load();
    // Adds plays not already kept.
    Result<void> add(const std::vector<RefusedPlay>& plays);
    // Takes the plays with these identity keys out.
    Result<void> remove(const std::vector<PendingScrobble>& plays);

    // Told the number of kept plays after each load and change.
    void set_count_listener(std::function<void(std::size_t)> listener);
    // Told once, in the user's words, when the store is full and the oldest refusals go.
    void set_notice_listener(std::function<void(const StoreNotice&)> listener);

private:
    void report(std::size_t count);

    std::function<Result<std::shared_ptr<PlaysDatabase>>()> database_;
    QueueNames names_;
    std::mutex mutex_;
    std::function<void(std::size_t)> listener_;
    std::function<void(const StoreNotice&)> notice_;
    bool full_told_ = false;
};

}  // namespace wrenlet
