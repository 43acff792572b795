#include "plays/pending_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "i18n/translate.hpp"
#include "config/app_config.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/backoff.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

constexpr std::size_t delivered_note_max_bytes = 1u << 20;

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
Result<void> PendingFileOps::remove(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail(fs::os_error_text(ec));
    return {};
}
Result<bool> PendingFileOps::exists(const std::filesystem::path& path) { return fs::entry_exists(path); }
std::expected<std::string, fs::ReadError> PendingFileOps::read(const std::filesystem::path& path,
                                                               std::uint64_t max_bytes) {
    return fs::read_regular_file(path, max_bytes);
}
void PendingFileOps::sync_directory(const std::filesystem::path& path) { (void)fs::sync_directory(path); }

PendingStore::PendingStore(std::shared_ptr<PendingFileOps> ops, std::shared_ptr<const Clock> clock, QueueNames names)
    : ops_(std::move(ops)), clock_(std::move(clock)), names_(std::move(names)),
      refused_([] { return config_dir(); }, names_), journal_([] { return config_dir(); }, names_) {}

Result<std::filesystem::path> PendingStore::store_path() const {
    auto dir = config_dir();
    if (!dir) return fail(dir.error());
    return *dir / fs::path_from_utf8(names_.file_name());
}

// Temporary files of saves: {name}.json.tmp.{n}.
bool PendingStore::is_temp_file_name(std::string_view name) const {
    const std::string prefix = names_.file_name() + ".tmp.";
    return name.starts_with(prefix) && name.find_first_of("/\\") == std::string_view::npos;
}

// Written just before a save removes the old store to retry its rename: names the temporary
// file that then holds the only copy of the list, until the save completes.
std::string PendingStore::replace_marker_name() const { return names_.file_name() + ".replacing"; }

// The keys of plays the target has that could not be taken out of the store: one per line.
std::string PendingStore::delivered_note_name() const { return names_.stem + ".delivered"; }

// A save whose two renames both failed (or that was killed between removing the old store and
// its second rename) leaves the list only in its temporary file, named by the marker. That file,
// and no other leftover, becomes the store again. Stale leftovers of other saves are complete
// but old lists: reading them would send plays Last.fm already has. The marker goes only once
// the file is back in place: until then it is the only way to find the list again.
Result<std::optional<std::vector<PendingScrobble>>> PendingStore::recover_interrupted_replace(
    const std::filesystem::path& path) {
    const auto folder = path.parent_path();
    const auto marker = folder / replace_marker_name();
    auto marked = ops_->exists(marker);
    if (!marked) return fail(fmt::format("{} read error ({}): {}", names_.what(), fs::path_to_utf8(marker), marked.error()));
    if (!*marked) return std::optional<std::vector<PendingScrobble>>{};
    auto name = ops_->read(marker, 4096);
    if (!name || !is_temp_file_name(*name)) {
        (void)ops_->remove(marker);  // names nothing we wrote: the store is simply missing
        return std::optional<std::vector<PendingScrobble>>{};
    }
    const auto temp = folder / fs::path_from_utf8(*name);
    auto bytes = ops_->read(temp, max_file_bytes);
    if (!bytes) {
        if (bytes.error().kind == fs::ReadError::Kind::os_error) {
            // Gone (a later save completed) or unreadable for now: only "gone" ends the marker.
            auto there = ops_->exists(temp);
            if (!there || *there) return fail(fmt::format("{} read error ({}): {}", names_.what(), fs::path_to_utf8(temp), bytes.error().text));
        }
        (void)ops_->remove(marker);
        return std::optional<std::vector<PendingScrobble>>{};
    }
    Result<std::vector<PendingScrobble>> plays = fail("not UTF-8");
    if (text::is_valid_utf8(*bytes)) plays = parse_pending_scrobbles(*bytes);
    if (!plays) {
        (void)ops_->remove(marker);
        return std::optional<std::vector<PendingScrobble>>{};
    }
    if (ops_->rename(temp, path)) {
        ops_->sync_directory(folder);
        (void)ops_->remove(marker);
        log::err(fmt::format("{} recovered {} plays from '{}'", names_.log_tag, plays->size(), fs::path_to_utf8(temp)));
    }
    return std::optional<std::vector<PendingScrobble>>(std::move(*plays));
}

// Temporary files of saves that failed or were killed, and a marker of a replace that finished.
void PendingStore::remove_leftovers(const std::filesystem::path& folder) {
    for (const auto& name : fs::list_directory(folder)) {
        if (is_temp_file_name(name) || name == replace_marker_name()) (void)ops_->remove(folder / fs::path_from_utf8(name));
    }
}

Result<std::vector<PendingScrobble>> PendingStore::quarantine(const std::filesystem::path& path,
                                                              const std::string& why) {
    auto moved_to = path;
    moved_to.replace_extension(fmt::format("json.corrupt.{}", clock_->unix_seconds()));
    if (auto moved = ops_->rename(path, moved_to); !moved) {
        return fail(fmt::format("{} parse error ({}): {}; quarantine rename error ({}): {}", names_.what(),
                                fs::path_to_utf8(path), why, fs::path_to_utf8(moved_to), moved.error()));
    }
    log::err(fmt::format("{} corrupt file quarantined: '{}' -> '{}'; parse error: {}", names_.log_tag,
                         fs::path_to_utf8(path), fs::path_to_utf8(moved_to), why));
    return std::vector<PendingScrobble>{};
}

Result<std::vector<PendingScrobble>> PendingStore::read_file() {
    auto path = store_path();
    if (!path) return fail(path.error());
    auto there = ops_->exists(*path);
    if (!there) return fail(fmt::format("{} read error ({}): {}", names_.what(), fs::path_to_utf8(*path), there.error()));
    if (!*there) {
        auto recovered = recover_interrupted_replace(*path);
        if (!recovered) return fail(recovered.error());
        return std::move(*recovered).value_or(std::vector<PendingScrobble>{});
    }
    auto bytes = ops_->read(*path, max_file_bytes);
    if (!bytes) {
        // A pipe, a device, a folder or a huge file where our small file should be: moved aside
        // like a damaged file, so the store works again and nothing is deleted.
        if (bytes.error().kind != fs::ReadError::Kind::os_error) {
            return quarantine(*path, bytes.error().text);
        }
        return fail(fmt::format("{} read error ({}): {}", names_.what(), fs::path_to_utf8(*path), bytes.error().text));
    }
    // Not text at all: damaged like a file that does not parse, and moved aside the same way.
    if (!text::is_valid_utf8(*bytes)) return quarantine(*path, "stream did not contain valid UTF-8");
    auto plays = parse_pending_scrobbles(*bytes);
    if (plays) return plays;
    return quarantine(*path, plays.error());
}

Result<void> PendingStore::write_file(const std::vector<PendingScrobble>& plays) {
    auto found = store_path();
    if (!found) return fail(found.error());
    const std::filesystem::path path = std::move(*found);
    if (!path.has_parent_path()) return fail(names_.what() + " dir resolve error");
    const std::filesystem::path folder = path.parent_path();
    if (auto made = ops_->create_directories(folder); !made) {
        return fail(fmt::format("{} dir create error ({}): {}", names_.what(), fs::path_to_utf8(folder), made.error()));
    }
    const std::string text = serialize_pending_scrobbles(plays);

    auto temp = path;
    temp.replace_extension(
        fmt::format("json.tmp.{}.{}", fs::process_id(), std::max<std::int64_t>(0, clock_->unix_millis())));
    {
        auto file = ops_->create_file(temp);
        if (!file) return fail(fmt::format("{} temp create error ({}): {}", names_.what(), fs::path_to_utf8(temp), file.error()));
        std::optional<std::string> failed;
        if (auto written = ops_->write_all(*file, text); !written) {
            failed = fmt::format("{} temp write error ({}): {}", names_.what(), fs::path_to_utf8(temp), written.error());
        } else if (auto synced = ops_->sync(*file); !synced) {
            failed = fmt::format("{} temp sync error ({}): {}", names_.what(), fs::path_to_utf8(temp), synced.error());
        }
        if (failed) {
            // Closed before the removal, which Windows refuses for an open file: a half-written
            // copy must not stay behind to fill the disk further.
            (void)file->close();
            (void)ops_->remove(temp);
            return fail(std::move(*failed));
        }
    }

    auto renamed = ops_->rename(temp, path);
    if (renamed) {
        // Make the rename itself survive a power cut.
        ops_->sync_directory(folder);
        remove_leftovers(folder);
        return {};
    }
    const std::string first = renamed.error();
    // The old store is removed only when it is known to be there; if that cannot be told, the
    // save gives up with nothing removed.
    if (auto there = ops_->exists(path); !there || !*there) {
        (void)ops_->remove(temp);
        return fail(fmt::format("{} rename error ({} -> {}): {}", names_.what(), fs::path_to_utf8(temp), fs::path_to_utf8(path), first));
    }
    // From the removal on, the temporary file holds the only copy until the second rename: the
    // marker lets the next load find that copy, even after a crash. Without a marker (it could
    // not be written) the save goes on as before.
    const auto marker = folder / replace_marker_name();
    (void)fs::write_file_synced(marker, fs::path_to_utf8(temp.filename()), true);
    if (auto removed = ops_->remove(path); !removed) {
        (void)ops_->remove(marker);
        (void)ops_->remove(temp);
        return fail(fmt::format("{} replace error ({}): rename error: {}; remove existing error: {}", names_.what(),
                                fs::path_to_utf8(path), first, removed.error()));
    }
    if (auto again = ops_->rename(temp, path); !again) {
        // The list now lives only in the temporary file; the next load adopts it through the marker.
        return fail(fmt::format("{} rename error ({} -> {}): first error: {}; second error: {}", names_.what(),
                                fs::path_to_utf8(temp), fs::path_to_utf8(path), first, again.error()));
    }
    ops_->sync_directory(folder);
    remove_leftovers(folder);
    return {};
}

void PendingStore::read_delivered_note(const std::filesystem::path& folder) {
    auto text = ops_->read(folder / delivered_note_name(), delivered_note_max_bytes);
    if (!text) return;
    std::vector<PendingScrobble> delivered;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // "{artist}|{track}|{timestamp}": the artist may hold '|', the timestamp never does.
        const auto last = line.rfind('|');
        const auto middle = last == std::string_view::npos ? last : line.rfind('|', last == 0 ? 0 : last - 1);
        if (last == std::string_view::npos || middle == std::string_view::npos || middle == last) continue;
        PendingScrobble play;
        play.artist = std::string(line.substr(0, middle));
        play.track = std::string(line.substr(middle + 1, last - middle - 1));
        try {
            std::size_t used = 0;
            const std::string stamp(line.substr(last + 1));
            play.timestamp = std::stoll(stamp, &used);
            if (used != stamp.size()) continue;
        } catch (const std::exception&) {
            continue;
        }
        delivered.push_back(std::move(play));
    }
    // Claimed and settled as delivered: from now on they leave every load and are never sent.
    ledger_.settle(delivered, true);
}

void PendingStore::merge_unsaved(std::vector<PendingScrobble>& plays) const {
    std::lock_guard lock(memory_mutex_);
    if (unsaved_.empty()) return;
    for (const auto& play : unsaved_) {
        const std::string key = identity_key(play);
        if (std::ranges::none_of(plays, [&](const PendingScrobble& p) { return identity_key(p) == key; })) {
            plays.push_back(play);
        }
    }
    sort_by_timestamp(plays);
}

void PendingStore::recover_journal() {
    auto recovered = journal_.recover();
    // Claimed and settled as delivered: from now on they leave every load and are never sent.
    ledger_.settle(recovered.delivered, true);
    if (recovered.in_doubt.empty()) return;
    add_doubt(recovered.in_doubt);
    log::err(fmt::format("{} {} plays were on their way to {} when the program last ended: asking {} before "
                         "sending them again",
                         names_.log_tag, recovered.in_doubt.size(), names_.target, names_.target));
}

Result<std::vector<PendingScrobble>> PendingStore::load() {
    const bool first = !first_load_done_.exchange(true);
    if (first) {
        if (auto path = store_path()) read_delivered_note(path->parent_path());
        recover_journal();
    }
    auto plays = read_file();
    if (plays) merge_unsaved(*plays);
    if (plays && first) {
        // A journal is cut back only now and then: a "sending" line may outlive its play (one
        // dropped for room). Only what the queue holds can be in doubt.
        std::unordered_set<std::string> queued;
        for (const auto& play : *plays) queued.insert(identity_key(play));
        std::lock_guard lock(doubt_mutex_);
        std::erase_if(in_doubt_, [&queued](const std::string& key) { return !queued.contains(key); });
    }
    if (plays) {
        const auto delivered = std::ranges::count_if(*plays, [this](const auto& play) { return ledger_.delivered(play); });
        report_count(plays->size() - static_cast<std::size_t>(delivered));
    }
    return plays;
}

Result<void> PendingStore::save(const std::vector<PendingScrobble>& plays) {
    auto saved = write_file(plays);
    if (!saved) return saved;
    {
        std::lock_guard lock(memory_mutex_);
        unsaved_.clear();
        save_failures_ = 0;
        retry_at_steady_ms_ = 0;
        if (plays.size() < capacity) full_told_ = false;
    }
    // Whatever the note of an earlier version named has left the file with this save.
    if (auto path = store_path()) (void)ops_->remove(path->parent_path() / delivered_note_name());
    if (auto compacted = journal_.compact(plays, clock_->unix_seconds()); !compacted) {
        log::err(names_.log_tag + " cannot cut back the delivery journal: " + compacted.error());
    }
    report_count(plays.size());
    return saved;
}

bool PendingStore::waiting_in_memory(const PendingScrobble& play) const {
    const std::string key = identity_key(play);
    std::lock_guard lock(memory_mutex_);
    return std::ranges::any_of(unsaved_, [&](const PendingScrobble& p) { return identity_key(p) == key; });
}

bool PendingStore::in_doubt(const PendingScrobble& play) const {
    std::lock_guard lock(doubt_mutex_);
    return in_doubt_.contains(identity_key(play));
}

std::vector<PendingScrobble> PendingStore::in_doubt_among(const std::vector<PendingScrobble>& plays) const {
    std::lock_guard lock(doubt_mutex_);
    std::vector<PendingScrobble> found;
    if (in_doubt_.empty()) return found;
    for (const auto& play : plays) {
        if (in_doubt_.contains(identity_key(play))) found.push_back(play);
    }
    return found;
}

std::size_t PendingStore::in_doubt_count() const {
    std::lock_guard lock(doubt_mutex_);
    return in_doubt_.size();
}

void PendingStore::add_doubt(std::span<const PendingScrobble> plays) {
    std::lock_guard lock(doubt_mutex_);
    for (const auto& play : plays) in_doubt_.insert(identity_key(play));
}

void PendingStore::clear_doubt(std::span<const PendingScrobble> plays) {
    std::lock_guard lock(doubt_mutex_);
    for (const auto& play : plays) in_doubt_.erase(identity_key(play));
}

std::size_t PendingStore::unsaved_count() const {
    std::lock_guard lock(memory_mutex_);
    return unsaved_.size();
}

Result<void> PendingStore::retry_unsaved() {
    {
        std::lock_guard lock(memory_mutex_);
        if (unsaved_.empty() || clock_->steady_millis() < retry_at_steady_ms_) return {};
    }
    auto plays = load();
    if (!plays) return fail(plays.error());
    drop_delivered(*plays);
    if (auto saved = save(*plays); !saved) {
        std::lock_guard lock(memory_mutex_);
        if (save_failures_ < 64) ++save_failures_;
        retry_at_steady_ms_ = clock_->steady_millis() + backoff_delay(save_failures_, 0.0).count();
        return saved;
    }
    log::out(fmt::format("{} saved again: {} plays in the file", names_.log_tag, plays->size()));
    return {};
}

void PendingStore::set_notice_listener(std::function<void(const StoreNotice&)> listener) {
    refused_.set_notice_listener(listener);
    std::lock_guard lock(listener_mutex_);
    notice_listener_ = std::move(listener);
}

Result<std::size_t> PendingStore::requeue_refused(const std::string& context) {
    {
        std::lock_guard lock(memory_mutex_);
        if (requeued_for_ == context) return std::size_t{0};
    }
    auto refused = refused_.load();
    if (!refused) return fail(refused.error());
    std::vector<PendingScrobble> back;
    for (const auto& kept : *refused) {
        if (kept.context != context) back.push_back(kept.play);
    }
    if (!back.empty()) {
        auto plays = load();
        if (!plays) return fail(plays.error());
        drop_delivered(*plays);
        for (const auto& play : back) {
            const std::string key = identity_key(play);
            if (std::ranges::none_of(*plays, [&](const PendingScrobble& p) { return identity_key(p) == key; })) {
                plays->push_back(play);
            }
        }
        sort_by_timestamp(*plays);
        // Queued first, then out of the refused file: a play is always in one file or the other.
        if (auto saved = save(*plays); !saved) return fail(saved.error());
        if (auto removed = refused_.remove(back); !removed) return fail(removed.error());
        log::out(fmt::format("{} {} refused plays back in the queue: the credentials, the API root or the proxy "
                             "changed since they were refused",
                             names_.log_tag, back.size()));
    }
    std::lock_guard lock(memory_mutex_);
    requeued_for_ = context;
    return back.size();
}

boost::asio::awaitable<Result<std::size_t>> PendingStore::requeue_refused_locked(std::string context) {
    {
        std::lock_guard lock(memory_mutex_);
        if (requeued_for_ == context) co_return std::size_t{0};
    }
    auto held = co_await sequence_lock_.lock();
    auto requeueing = [this, context = std::move(context)] { return requeue_refused(context); };
    co_return co_await offload(std::move(requeueing));
}

void PendingStore::journal_unwritable(const std::string& error) {
    {
        std::lock_guard lock(memory_mutex_);
        if (std::exchange(journal_told_, true)) return;
    }
    notice({fmt::format("plays for {} wait: what is sent cannot be written down first: {}", names_.target, error),
            fmt::format(fmt::runtime(i18n::tr("Plays for {} wait until the disk takes what is sent: {}")), names_.target,
                        error)});
}

void PendingStore::journal_written() {
    std::lock_guard lock(memory_mutex_);
    journal_told_ = false;
}

void PendingStore::notice(StoreNotice text) {
    std::lock_guard lock(listener_mutex_);
    if (notice_listener_) notice_listener_(text);
}

void PendingStore::set_count_listener(std::function<void(std::size_t)> listener) {
    std::lock_guard lock(listener_mutex_);
    count_listener_ = std::move(listener);
}

void PendingStore::set_queued_listener(std::function<void(const PendingScrobble&)> listener) {
    std::lock_guard lock(listener_mutex_);
    queued_listener_ = std::move(listener);
}

void PendingStore::report_queued(const PendingScrobble& play) {
    std::lock_guard lock(listener_mutex_);
    if (queued_listener_) queued_listener_(play);
}

void PendingStore::report_count(std::size_t plays) {
    std::lock_guard lock(listener_mutex_);
    if (count_listener_) count_listener_(plays);
}

std::size_t PendingStore::drop_delivered(std::vector<PendingScrobble>& plays) const {
    return std::erase_if(plays, [this](const PendingScrobble& play) { return ledger_.delivered(play); });
}

Result<void> PendingStore::enqueue(PendingScrobble play) {
    // The first load reads what earlier runs delivered.
    auto plays = load();
    // The target has it already: a late failure path or a second report must not queue it for
    // a second delivery.
    if (ledger_.delivered(play)) return {};
    if (!plays) {
        // The file cannot be read now (an I/O error, no access): the play is not given up on;
        // it waits in memory like one that cannot be saved, and a later save takes it along.
        keep_in_memory(std::move(play), plays.error());
        return fail(plays.error());
    }
    drop_delivered(*plays);
    const std::string key = identity_key(play);
    for (const auto& queued : *plays) {
        // Already queued; if only in memory, this is a chance to save it.
        if (identity_key(queued) == key) return unsaved_count() == 0 ? Result<void>{} : save(*plays);
    }
    plays->push_back(play);
    sort_by_timestamp(*plays);
    if (plays->size() >= capacity) {
        bool tell = false;
        {
            std::lock_guard lock(memory_mutex_);
            tell = !full_told_;
            full_told_ = true;
        }
        // Said once as the queue fills up, before any play is dropped for room.
        if (tell) {
            notice({fmt::format("{} plays are waiting for {}: from now on the oldest are dropped to make room",
                                capacity, names_.target),
                    fmt::format(fmt::runtime(i18n::tr("{} plays are waiting for {}: from now on the oldest are "
                                                      "dropped to make room")),
                                capacity, names_.target)});
        }
    }
    if (plays->size() > capacity) {
        const std::size_t dropped = plays->size() - capacity;
        plays->erase(plays->begin(), plays->begin() + static_cast<std::ptrdiff_t>(dropped));
        log::err(fmt::format("{} store full ({} plays): dropped the {} oldest", names_.log_tag, capacity, dropped));
    }
    auto saved = save(*plays);
    report_queued(play);
    if (saved) return saved;
    // The file cannot be written (a full disk, a read-only home): the play waits in memory,
    // where passes still find it and a later save takes it along.
    keep_in_memory(std::move(play), saved.error());
    report_count(plays->size());
    return saved;
}

void PendingStore::keep_in_memory(PendingScrobble play, const std::string& error) {
    bool first = false;
    {
        std::lock_guard lock(memory_mutex_);
        const std::string key = identity_key(play);
        if (std::ranges::none_of(unsaved_, [&](const PendingScrobble& p) { return identity_key(p) == key; })) {
            unsaved_.push_back(std::move(play));
            sort_by_timestamp(unsaved_);
            if (unsaved_.size() > capacity) unsaved_.erase(unsaved_.begin());
        }
        first = save_failures_ == 0;
        if (save_failures_ < 64) ++save_failures_;
        retry_at_steady_ms_ = clock_->steady_millis() + backoff_delay(save_failures_, 0.0).count();
    }
    if (first) notice({"cannot save plays: " + error, i18n::tr("cannot save plays:") + " " + error});
}

Result<void> PendingStore::remove_delivered() {
    auto plays = load();
    if (!plays) return fail(plays.error());
    return save_without_delivered(std::move(*plays), false);
}

Result<void> PendingStore::save_without_delivered(std::vector<PendingScrobble> plays, bool always) {
    if (drop_delivered(plays) == 0 && !always) return {};
    sort_by_timestamp(plays);
    // Should the save fail, the target's "delivered" lines in the journal keep the plays from
    // being sent again, by this process and the next.
    return save(plays);
}

boost::asio::awaitable<Result<void>> PendingStore::enqueue_locked(PendingScrobble play) {
    auto held = co_await sequence_lock_.lock();
    auto adding = [this, play = std::move(play)]() mutable { return enqueue(std::move(play)); };
    co_return co_await offload(std::move(adding));
}

boost::asio::awaitable<Result<void>> PendingStore::retry_unsaved_locked() {
    if (unsaved_count() == 0) co_return Result<void>{};
    auto held = co_await sequence_lock_.lock();
    auto saving = [this] { return retry_unsaved(); };
    co_return co_await offload(std::move(saving));
}

boost::asio::awaitable<Result<void>> PendingStore::remove_delivered_locked() {
    auto held = co_await sequence_lock_.lock();
    auto removing = [this] { return remove_delivered(); };
    co_return co_await offload(std::move(removing));
}

PendingStore& default_pending_store() {
    static PendingStore store;
    return store;
}

PendingStore& default_listen_store() {
    static PendingStore store(std::make_shared<PendingFileOps>(), system_clock(), QueueNames::listenbrainz());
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
