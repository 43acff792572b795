/*
 * Keeps the list of unsent plays in one JSON file and replaces that file as a whole on each save.
 * A save writes and syncs a temporary file beside the store and then renames it over the store, so
 * a reader finds either the old list or the new one. A load returns the parsed list, adopts a
 * leftover temporary file when the store is missing, or moves an unparsable store aside and starts
 * empty. Enqueue is a load, a change and a save, which is why callers that may overlap need the
 * sequence lock. Disk access during these steps goes mostly through PendingFileOps.
 */
#include "scrobbling/pending_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "config/app_config.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

// The temporary name built in save must keep this prefix, or recover_leftover no longer finds the
// file.
constexpr std::string_view store_name = "pending_scrobbles.json";
constexpr std::string_view temp_prefix = "pending_scrobbles.json.tmp.";

// The milliseconds of a temporary file's name "….tmp.{pid}.{millis}", if it is one of ours.
std::optional<std::int64_t> temp_file_millis(std::string_view name) {
    if (!name.starts_with(temp_prefix)) return std::nullopt;
    const std::string_view rest = name.substr(temp_prefix.size());
    // For "pending_scrobbles.json.tmp.42.1700000000000" the rest is "42.1700000000000"; the part
    // after its first dot gives 1700000000000.
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view millis = rest.substr(dot + 1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(millis.data(), millis.data() + millis.size(), value);
    // The number must reach the end of the name: "17x" stops at the x and is rejected, as are an
    // empty part and a value too large for 64 bits.
    if (error != std::errc() || end != millis.data() + millis.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<void> PendingFileOps::create_directories(const std::filesystem::path& path) {
    return fs::create_private_directories(path);
}
Result<fs::WritableFile> PendingFileOps::create_file(const std::filesystem::path& path) {
    return fs::WritableFile::create(path, true);
}
Result<void> PendingFileOps::write_all(fs::WritableFile& file, std::string_view bytes) {
    return file.write_all(bytes);
}
Result<void> PendingFileOps::sync(fs::WritableFile& file) { return file.sync(); }
Result<void> PendingFileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return fs::replace_file(from, to);
}
// A file that is already gone is no error: std::filesystem::remove then returns false and leaves
// the error code clear.
Result<void> PendingFileOps::remove(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail(fs::os_error_text(ec));
    return {};
}
// Looks at the link itself, so a symlink with a missing target still counts as existing. A status
// that cannot be read counts as not existing.
bool PendingFileOps::exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}
Result<std::string> PendingFileOps::read(const std::filesystem::path& path) { return fs::read_file(path); }
// The result is dropped on purpose: by now the rename has succeeded, and a failed directory sync
// does not undo it.
void PendingFileOps::sync_directory(const std::filesystem::path& path) { (void)fs::sync_directory(path); }

PendingStore::PendingStore(std::shared_ptr<PendingFileOps> ops, std::shared_ptr<const Clock> clock)
    : ops_(std::move(ops)), clock_(std::move(clock)) {}

Result<std::filesystem::path> PendingStore::store_path() const {
    auto dir = config_dir();
    if (!dir) return fail(dir.error());
    return *dir / store_name;
}

// A save whose two renames both failed leaves the list only in its temporary file, with the
// store file already removed. The newest such leftover that still reads as a list becomes the
// store again, so none of its plays is lost.
std::optional<std::vector<PendingScrobble>> PendingStore::recover_leftover(const std::filesystem::path& path) {
    std::vector<std::pair<std::int64_t, std::string>> leftovers;
    for (auto& name : fs::list_directory(path.parent_path())) {
        if (auto millis = temp_file_millis(name)) leftovers.emplace_back(*millis, std::move(name));
    }
    // Newest first, compared as numbers; equal times fall back to the name.
    std::sort(leftovers.begin(), leftovers.end(), std::greater<>());
    for (const auto& [millis, name] : leftovers) {
        const auto temp = path.parent_path() / name;
        auto bytes = ops_->read(temp);
        if (!bytes || !text::is_valid_utf8(*bytes)) continue;
        auto plays = parse_pending_scrobbles(*bytes);
        if (!plays) continue;  // a save that failed while writing: incomplete, never used
        // The plays are returned even if this rename fails; the temporary file then stays where it
        // is and can be found by another load.
        if (ops_->rename(temp, path)) ops_->sync_directory(path.parent_path());
        log::err(fmt::format("[PENDING_SCROBBLES] recovered {} plays from '{}'", plays->size(), temp.string()));
        return std::move(*plays);
    }
    return std::nullopt;
}

// A missing store is an empty list, but a store that cannot be read is an error. That difference
// matters to enqueue, which would otherwise save a list of one play over the existing ones.
Result<std::vector<PendingScrobble>> PendingStore::load() {
    auto path = store_path();
    if (!path) return fail(path.error());
    if (!ops_->exists(*path)) {
        if (auto recovered = recover_leftover(*path)) return std::move(*recovered);
        return std::vector<PendingScrobble>{};
    }
    auto bytes = ops_->read(*path);
    if (!bytes) return fail(fmt::format("pending scrobbles read error ({}): {}", path->string(), bytes.error()));
    if (!text::is_valid_utf8(*bytes)) {
        return fail(fmt::format("pending scrobbles read error ({}): stream did not contain valid UTF-8", path->string()));
    }
    auto plays = parse_pending_scrobbles(*bytes);
    if (plays) return plays;

    auto quarantine = *path;
    // Only the last extension is replaced, giving for example
    // "pending_scrobbles.json.corrupt.1700000000". That name lacks the temporary prefix, so
    // recovery does not pick it up.
    quarantine.replace_extension(fmt::format("json.corrupt.{}", clock_->unix_seconds()));
    // If the file cannot be moved aside, the load fails instead of returning an empty list, so
    // that the next save does not overwrite it.
    if (auto moved = ops_->rename(*path, quarantine); !moved) {
        return fail(fmt::format("pending scrobbles parse error ({}): {}; quarantine rename error ({}): {}",
                                path->string(), plays.error(), quarantine.string(), moved.error()));
    }
    log::err(fmt::format("[PENDING_SCROBBLES] corrupt file quarantined: '{}' -> '{}'; parse error: {}",
                         path->string(), quarantine.string(), plays.error()));
    return std::vector<PendingScrobble>{};
}

Result<void> PendingStore::save(const std::vector<PendingScrobble>& plays) {
    auto found = store_path();
    if (!found) return fail(found.error());
    const std::filesystem::path path = std::move(*found);
    if (!path.has_parent_path()) return fail("pending scrobbles dir resolve error");
    const std::filesystem::path folder = path.parent_path();
    if (auto made = ops_->create_directories(folder); !made) {
        return fail(fmt::format("pending scrobbles dir create error ({}): {}", folder.string(), made.error()));
    }
    const std::string text = serialize_pending_scrobbles(plays);

    auto temp = path;
    // Process 42 at 1700000000000 ms gives "pending_scrobbles.json.tmp.42.1700000000000". A clock
    // before 1970 counts as 0.
    temp.replace_extension(
        fmt::format("json.tmp.{}.{}", fs::process_id(), std::max<std::int64_t>(0, clock_->unix_millis())));
    {
        // The file object lives only in this block, so it is gone before the rename.
        auto file = ops_->create_file(temp);
        if (!file) return fail(fmt::format("pending scrobbles temp create error ({}): {}", temp.string(), file.error()));
        if (auto written = ops_->write_all(*file, text); !written) {
            return fail(fmt::format("pending scrobbles temp write error ({}): {}", temp.string(), written.error()));
        }
        // The bytes are synced before the rename; otherwise a power cut could leave the store's
        // name on a file with incomplete content.
        if (auto synced = ops_->sync(*file); !synced) {
            return fail(fmt::format("pending scrobbles temp sync error ({}): {}", temp.string(), synced.error()));
        }
    }

    auto renamed = ops_->rename(temp, path);
    if (renamed) {
        // Make the rename itself survive a power cut.
        ops_->sync_directory(folder);
        return {};
    }
    const std::string first = renamed.error();
    // With no store file in the way, removing it cannot help, so the save gives up and deletes its
    // temporary file.
    if (!ops_->exists(path)) {
        (void)ops_->remove(temp);
        return fail(fmt::format("pending scrobbles rename error ({} -> {}): {}", temp.string(), path.string(), first));
    }
    // The second attempt clears the destination first. If that fails, the old store is still in
    // place and the temporary file is not needed.
    if (auto removed = ops_->remove(path); !removed) {
        (void)ops_->remove(temp);
        return fail(fmt::format("pending scrobbles replace error ({}): rename error: {}; remove existing error: {}",
                                path.string(), first, removed.error()));
    }
    if (auto again = ops_->rename(temp, path); !again) {
        // The list now lives only in the temporary file; the next load adopts it.
        return fail(fmt::format("pending scrobbles rename error ({} -> {}): first error: {}; second error: {}",
                                temp.string(), path.string(), first, again.error()));
    }
    ops_->sync_directory(folder);
    return {};
}

// Queues a play at most once, by identity key; a duplicate is a success without a write. A failed
// load ends here, before anything is saved.
Result<void> PendingStore::enqueue(PendingScrobble play) {
    auto plays = load();
    if (!plays) return fail(plays.error());
    const std::string key = identity_key(play);
    for (const auto& queued : *plays) {
        if (identity_key(queued) == key) return {};
    }
    plays->push_back(std::move(play));
    sort_by_timestamp(*plays);
    // Trims from the front of the sorted list: with 501 plays, end - 500 is begin + 1, so one is
    // removed. The new play itself can be the one to go if it sorts first.
    if (plays->size() > capacity) plays->erase(plays->begin(), plays->end() - capacity);
    return save(*plays);
}

boost::asio::awaitable<Result<void>> PendingStore::enqueue_locked(PendingScrobble play) {
    // Held until enqueue has returned, so its load and save count as one step for others that use
    // this lock.
    auto held = co_await sequence_lock_.lock();
    co_return enqueue(std::move(play));
}

// Created on first use; the language makes that initialization happen once even with several
// threads.
PendingStore& default_pending_store() {
    static PendingStore store;
    return store;
}

Result<std::vector<PendingScrobble>> load_pending_scrobbles() { return default_pending_store().load(); }
Result<void> save_pending_scrobbles(const std::vector<PendingScrobble>& plays) {
    return default_pending_store().save(plays);
}
Result<void> enqueue_pending_scrobble(PendingScrobble play) {
    return default_pending_store().enqueue(std::move(play));
}

}  // namespace wrenlet
