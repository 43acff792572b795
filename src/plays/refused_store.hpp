#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
};

std::string serialize_refused_plays(const std::vector<RefusedPlay>& plays);
Result<std::vector<RefusedPlay>> parse_refused_plays(std::string_view text);

// The target's refused plays beside its pending file (refused_scrobbles.json for Last.fm). Plays are added before they leave the queue,
// so a refused play is always in one file or the other. Thread-safe.
class RefusedStore {
public:
    // The oldest refusals go past this many; each is a line on standard error.
    static constexpr std::size_t capacity = 500;

    // `folder` resolves the folder when the store is used (the settings folder in the program).
    RefusedStore(std::function<Result<std::filesystem::path>()> folder, QueueNames names = QueueNames::lastfm());

    Result<std::vector<RefusedPlay>> load();
    // Adds plays not already kept and saves the file atomically.
    Result<void> add(const std::vector<RefusedPlay>& plays);
    // Takes the plays with these identity keys out of the file.
    Result<void> remove(const std::vector<PendingScrobble>& plays);

    // Told the number of kept plays after each load and save.
    void set_count_listener(std::function<void(std::size_t)> listener);
    // Told once, in the user's words, when the file is full and the oldest refusals go.
    void set_notice_listener(std::function<void(const StoreNotice&)> listener);

private:
    Result<std::filesystem::path> path() const;
    Result<std::vector<RefusedPlay>> load_locked();
    Result<void> save_locked(const std::vector<RefusedPlay>& plays);
    void report(std::size_t count);

    std::function<Result<std::filesystem::path>()> folder_;
    QueueNames names_;
    std::mutex mutex_;
    std::function<void(std::size_t)> listener_;
    std::function<void(const StoreNotice&)> notice_;
    bool full_told_ = false;
};

}  // namespace wrenlet
