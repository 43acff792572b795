#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scrobbling/pending_scrobble.hpp"
#include "util/async_mutex.hpp"
#include "util/clock.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {

// The file operations the store uses; tests replace single ones to make them fail.
class PendingFileOps {
public:
    virtual ~PendingFileOps() = default;
    virtual Result<void> create_directories(const std::filesystem::path& path);
    virtual Result<fs::WritableFile> create_file(const std::filesystem::path& path);
    virtual Result<void> write_all(fs::WritableFile& file, std::string_view bytes);
    virtual Result<void> sync(fs::WritableFile& file);
    virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
    virtual Result<void> remove(const std::filesystem::path& path);
    virtual bool exists(const std::filesystem::path& path);
    virtual Result<std::string> read(const std::filesystem::path& path);
    virtual void sync_directory(const std::filesystem::path& path);
};

// pending_scrobbles.json beside config.json: plays that still have to reach Last.fm.
//
// load, save and enqueue are synchronous and take no lock. Every load-modify-save sequence
// (an enqueue; a flush from its load to its save, across its Last.fm request) holds
// sequence_lock() so that no queued play is lost and no two saves share a temporary file.
class PendingStore {
public:
    static constexpr std::size_t capacity = 500;

    explicit PendingStore(std::shared_ptr<PendingFileOps> ops = std::make_shared<PendingFileOps>(),
                          std::shared_ptr<const Clock> clock = system_clock());

    Result<std::vector<PendingScrobble>> load();
    Result<void> save(const std::vector<PendingScrobble>& plays);
    Result<void> enqueue(PendingScrobble play);

    AsyncMutex& sequence_lock() { return sequence_lock_; }

    // enqueue under the sequence lock.
    boost::asio::awaitable<Result<void>> enqueue_locked(PendingScrobble play);

private:
    Result<std::filesystem::path> store_path() const;
    std::optional<std::vector<PendingScrobble>> recover_leftover(const std::filesystem::path& path);

    std::shared_ptr<PendingFileOps> ops_;
    std::shared_ptr<const Clock> clock_;
    AsyncMutex sequence_lock_;
};

// The program's store (real files, system clock).
PendingStore& default_pending_store();

Result<std::vector<PendingScrobble>> load_pending_scrobbles();
Result<void> save_pending_scrobbles(const std::vector<PendingScrobble>& plays);
Result<void> enqueue_pending_scrobble(PendingScrobble play);

}  // namespace wrenlet
