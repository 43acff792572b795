#include "plays/play_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "plays/play_limits.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

constexpr std::string_view file_name = "play_history.json";
// 1,000 plays take about 300 KB, and about 23 MB with every name, address and reason at their
// caps; anything larger is not ours.
constexpr std::uint64_t max_file_bytes = 32ull << 20;

constexpr std::pair<PlayFate, std::string_view> fate_names[] = {
    {PlayFate::waiting, "waiting"}, {PlayFate::sent, "sent"},
    {PlayFate::ignored, "ignored"}, {PlayFate::refused, "refused"},
    {PlayFate::not_counted, "not_counted"}, {PlayFate::removed, "removed"},
};

std::optional<std::string> text_at(const nlohmann::json& item, const char* key) {
    const auto found = item.find(key);
    if (found == item.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::string record_key(const PlayRecord& record) {
    PendingScrobble play;
    play.artist = record.artist;
    play.track = record.track;
    play.timestamp = record.timestamp;
    return identity_key(play);
}

}  // namespace

std::string_view fate_name(PlayFate fate) {
    for (const auto& [value, name] : fate_names) {
        if (value == fate) return name;
    }
    return "waiting";
}

std::optional<PlayFate> fate_from_name(std::string_view name) {
    for (const auto& [value, known] : fate_names) {
        if (known == name) return value;
    }
    return std::nullopt;
}

std::string serialize_play_history(const std::vector<PlayRecord>& records) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& record : records) {
        nlohmann::ordered_json item;
        item["artist"] = record.artist;
        item["track"] = record.track;
        item["album"] = record.album ? nlohmann::ordered_json(*record.album) : nlohmann::ordered_json(nullptr);
        item["timestamp"] = record.timestamp;
        item["cover_url"] =
            record.cover_url ? nlohmann::ordered_json(*record.cover_url) : nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json fates = nlohmann::ordered_json::object();
        for (const auto& [target, fate] : record.fates) {
            fates[target] = {{"fate", fate_name(fate.fate)}, {"at", fate.at}, {"reason", fate.reason},
                             {"tries", fate.tries}};
        }
        item["fates"] = std::move(fates);
        list.push_back(std::move(item));
    }
    return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<PlayRecord>> parse_play_history(std::string_view text) {
    if (!text::is_valid_utf8(text)) return fail("not UTF-8");
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return fail("not JSON");
    if (!parsed.is_array()) return fail("not a list of plays");
    std::vector<PlayRecord> records;
    for (const auto& item : parsed) {
        const auto artist = item.is_object() ? text_at(item, "artist") : std::nullopt;
        const auto track = item.is_object() ? text_at(item, "track") : std::nullopt;
        const auto timestamp = item.is_object() ? item.find("timestamp") : item.end();
        if (!artist || !track || timestamp == item.end() || !timestamp->is_number_integer()) {
            return fail(fmt::format("play {} lacks its artist, track or timestamp", records.size() + 1));
        }
        PlayRecord record{*artist, *track, text_at(item, "album"), timestamp->get<std::int64_t>(),
                          text_at(item, "cover_url"), {}};
        if (const auto fates = item.find("fates"); fates != item.end() && fates->is_object()) {
            for (const auto& [target, value] : fates->items()) {
                const auto name = value.is_object() ? text_at(value, "fate") : std::nullopt;
                const auto fate = name ? fate_from_name(*name) : std::nullopt;
                if (!fate) return fail(fmt::format("play {} has an unknown fate at {}", records.size() + 1, target));
                TargetFate entry{*fate, 0, text_at(value, "reason").value_or(""), 0};
                if (const auto at = value.find("at"); at != value.end() && at->is_number_integer()) {
                    entry.at = at->get<std::int64_t>();
                }
                if (const auto tries = value.find("tries"); tries != value.end() && tries->is_number_unsigned()) {
                    entry.tries = static_cast<std::uint32_t>(std::min<std::uint64_t>(tries->get<std::uint64_t>(),
                                                                                     0xffffffffu));
                }
                record.fates[target] = std::move(entry);
            }
        }
        records.push_back(std::move(record));
        if (records.size() == PlayHistory::capacity) break;
    }
    return records;
}

PlayHistory::PlayHistory(std::function<Result<std::filesystem::path>()> folder, std::shared_ptr<const Clock> clock)
    : folder_(std::move(folder)), clock_(std::move(clock)) {}

Result<std::filesystem::path> PlayHistory::path() const {
    if (!folder_) return fail("the play history is kept in memory only");
    auto folder = folder_();
    if (!folder) return fail(folder.error());
    return *folder / fs::path_from_utf8(file_name);
}

void PlayHistory::load() {
    {
        std::lock_guard lock(mutex_);
        if (loaded_) return;
        loaded_ = true;
    }
    if (!folder_) return;
    auto where = path();
    if (!where) {
        log::err("[HISTORY] " + where.error());
        return;
    }
    // Copies a killed save left behind (each as large as the history) would pile up otherwise;
    // this process has saved nothing yet, so none is its own.
    for (const auto& name : fs::list_directory(where->parent_path())) {
        if (name.starts_with("play_history.json.tmp.")) {
            std::error_code ignored;
            std::filesystem::remove(where->parent_path() / fs::path_from_utf8(name), ignored);
        }
    }
    auto there = fs::entry_exists(*where);
    if (there && !*there) return;
    auto bytes = there ? fs::read_regular_file(*where, max_file_bytes)
                       : std::expected<std::string, fs::ReadError>(std::unexpected(fs::ReadError{
                             fs::ReadError::Kind::os_error, there.error()}));
    if (!bytes && bytes.error().kind == fs::ReadError::Kind::os_error) {
        // Unreadable for now (no access): nothing is written over it this run.
        log::err(fmt::format("[HISTORY] read error ({}): {}", fs::path_to_utf8(*where), bytes.error().text));
        std::lock_guard lock(mutex_);
        failure_told_ = true;
        folder_ = nullptr;
        return;
    }
    auto records = bytes ? parse_play_history(*bytes) : fail(bytes.error().text);
    if (!records) {
        auto moved_to = *where;
        moved_to.replace_extension(fmt::format("json.corrupt.{}", clock_->unix_seconds()));
        if (auto moved = fs::replace_file(*where, moved_to); !moved) {
            log::err(fmt::format("[HISTORY] cannot set the unreadable history aside ({}): {}",
                                 fs::path_to_utf8(moved_to), moved.error()));
            std::lock_guard lock(mutex_);
            folder_ = nullptr;
            return;
        }
        log::err(fmt::format("[HISTORY] unreadable file set aside: '{}' -> '{}'; {}", fs::path_to_utf8(*where),
                             fs::path_to_utf8(moved_to), records.error()));
        return;
    }
    std::lock_guard lock(mutex_);
    // Plays recorded before the file was read are newer than all of it.
    for (auto& record : *records) {
        if (!find_locked(record_key(record))) {
            records_.push_back(std::move(record));
        }
    }
    if (records_.size() > capacity) records_.resize(capacity);
    version_.fetch_add(1);
}

PlayRecord* PlayHistory::find_locked(const std::string& key) {
    for (auto& record : records_) {
        if (record_key(record) == key) return &record;
    }
    return nullptr;
}

PlayRecord& PlayHistory::record_locked(const PendingScrobble& play) {
    if (PlayRecord* found = find_locked(identity_key(play))) {
        if (!found->album && play.album) found->album = play.album;
        return *found;
    }
    // Newest first by the play's start: a historical play reported late goes where it belongs.
    const auto place = std::find_if(records_.begin(), records_.end(),
                                    [&](const PlayRecord& record) { return record.timestamp <= play.timestamp; });
    if (records_.size() >= capacity) {
        // Older than all of a full history: it would be the one to go at once.
        if (place == records_.end()) {
            scratch_ = PlayRecord{play.artist, play.track, play.album, play.timestamp, {}, {}};
            return scratch_;
        }
        const auto index = place - records_.begin();
        records_.pop_back();
        return *records_.insert(records_.begin() + index, PlayRecord{play.artist, play.track, play.album, play.timestamp, {}, {}});
    }
    return *records_.insert(place, PlayRecord{play.artist, play.track, play.album, play.timestamp, {}, {}});
}

void PlayHistory::started(const PendingScrobble& play, std::optional<std::string> cover_url) {
    std::lock_guard lock(mutex_);
    PlayRecord& record = record_locked(play);
    if (cover_url && !cover_url->empty()) record.cover_url = std::move(cover_url);
    changed_locked();
}

void PlayHistory::set_fate(std::string_view target, const PendingScrobble& play, PlayFate fate, std::string reason,
                           std::uint32_t tries) {
    std::lock_guard lock(mutex_);
    PlayRecord& record = record_locked(play);
    TargetFate next{fate, clock_->unix_seconds(), text::clean_field(reason, max_reason_chars), tries};
    const auto [place, added] = record.fates.try_emplace(std::string(target), next);
    if (!added) {
        TargetFate& stored = place->second;
        // Once the target has the play, a late word about an earlier attempt does not undo that.
        if (stored.fate == PlayFate::sent && (fate == PlayFate::waiting || fate == PlayFate::not_counted)) return;
        if (stored.fate == fate && stored.reason == next.reason && stored.tries == next.tries) return;
        stored = std::move(next);
    }
    changed_locked();
}

void PlayHistory::corrected(const PendingScrobble& before, const PendingScrobble& after) {
    std::lock_guard lock(mutex_);
    const std::string old_key = identity_key(before);
    const std::string new_key = identity_key(after);
    PlayRecord* record = find_locked(old_key);
    if (!record) return;
    if (new_key != old_key) {
        // The queue may have told of the corrected play already: one record, with its fates.
        const auto twin = std::find_if(records_.begin(), records_.end(),
                                       [&new_key](const PlayRecord& r) { return record_key(r) == new_key; });
        if (twin != records_.end()) {
            for (auto& [target, fate] : twin->fates) record->fates[target] = fate;
            const bool before_record = &*twin < record;
            records_.erase(twin);
            if (before_record) --record;
        }
    }
    record->artist = after.artist;
    record->track = after.track;
    record->album = after.album;
    changed_locked();
}

std::vector<PlayRecord> PlayHistory::snapshot() const {
    std::lock_guard lock(mutex_);
    return records_;
}

// The history is written by a thread of its own: never behind the queues' saves on the
// blocking threads, and never on an event loop.
boost::asio::thread_pool& history_thread() {
    static boost::asio::thread_pool thread(1);
    return thread;
}

void PlayHistory::changed_locked() {
    version_.fetch_add(1);
    if (!folder_) return;
    // A save that is running takes the change along when it is done; otherwise one is started.
    if (save_queued_) {
        if (save_running_) save_again_ = true;
        return;
    }
    save_queued_ = true;
    boost::asio::post(history_thread(), [this] { save_now(); });
}

void PlayHistory::save_now() {
    std::unique_lock lock(mutex_);
    save_running_ = true;
    do {
        save_again_ = false;
        const std::string text = serialize_play_history(records_);
        lock.unlock();
        Result<void> written = fail("no folder");
        if (auto where = path()) {
            if (auto made = fs::create_private_directories(where->parent_path()); !made) {
                written = fail(made.error());
            } else {
                auto temp = *where;
                temp.replace_extension(fmt::format("json.tmp.{}", fs::process_id()));
                written = fs::replace_file_atomically(*where, temp, text, true);
            }
        } else {
            written = fail(where.error());
        }
        lock.lock();
        if (!written && !failure_told_) log::err("[HISTORY] cannot save the play history: " + written.error());
        failure_told_ = !written;
    } while (save_again_);
    save_running_ = false;
    save_queued_ = false;
    saved_.notify_all();
}

void PlayHistory::wait_saved() const {
    std::unique_lock lock(mutex_);
    saved_.wait(lock, [this] { return !save_queued_ && !save_running_; });
}

}  // namespace wrenlet
