/*
 * Keeps the newest plays in memory with their fate at each target, and writes every change to the
 * plays database behind the caller's back. started, set_fate and corrected change records_ under
 * mutex_ and hand the same change to changed_locked, which queues it for write_pending on the
 * history thread. page and days first wait for queued writes, then read the database, and fall
 * back on memory when that fails. Two functions also turn records into JSON text and back.
 */
#include "plays/play_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "plays/play_limits.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

// Serves both directions, so each fate needs one entry with a name of its own. The names are part
// of the stored text: after a rename, parse_play_history refuses text written with the old one.
constexpr std::pair<PlayFate, std::string_view> fate_names[] = {
    {PlayFate::waiting, "waiting"}, {PlayFate::sent, "sent"},
    {PlayFate::ignored, "ignored"}, {PlayFate::refused, "refused"},
    {PlayFate::not_counted, "not_counted"}, {PlayFate::removed, "removed"},
    {PlayFate::too_old, "too_old"},
    {PlayFate::blocked, "blocked"},
};

// Absent, null and of another type all come out as no value. Optional members are thus read
// leniently, while the caller turns a missing required one into an error.
std::optional<std::string> text_at(const nlohmann::json& item, const char* key) {
    const auto found = item.find(key);
    if (found == item.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

// A fate without an entry in the table comes out as "waiting".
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

// Members keep the order they are set in, and an absent album or cover is written as null. A
// target's own names and the edit are not written.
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
    // Bytes that are not valid UTF-8 are replaced in the output; with the library's default
    // handling, dump would throw on them.
    return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// All or nothing: one play without its artist, track or whole-number timestamp, or with an unknown
// fate, fails the whole text. Faults in the other members only leave these at their defaults.
Result<std::vector<PlayRecord>> parse_play_history(std::string_view text) {
    if (!text::is_valid_utf8(text)) return fail("not UTF-8");
    // With exceptions off, a syntax error gives a discarded value instead of a throw.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return fail("not JSON");
    if (!parsed.is_array()) return fail("not a list of plays");
    std::vector<PlayRecord> records;
    for (const auto& item : parsed) {
        const auto artist = item.is_object() ? text_at(item, "artist") : std::nullopt;
        const auto track = item.is_object() ? text_at(item, "track") : std::nullopt;
        const auto timestamp = item.is_object() ? item.find("timestamp") : item.end();
        if (!artist || !track || timestamp == item.end() || !timestamp->is_number_integer()) {
            // Plays are numbered from 1: with two read already, the fault is in play 3.
            return fail(fmt::format("play {} lacks its artist, track or timestamp", records.size() + 1));
        }
        PlayRecord record{*artist, *track, text_at(item, "album"), timestamp->get<std::int64_t>(),
                          text_at(item, "cover_url"), {}};
        if (const auto fates = item.find("fates"); fates != item.end() && fates->is_object()) {
            for (const auto& [target, value] : fates->items()) {
                const auto name = value.is_object() ? text_at(value, "fate") : std::nullopt;
                const auto fate = name ? fate_from_name(*name) : std::nullopt;
                if (!fate) return fail(fmt::format("play {} has an unknown fate at {}", records.size() + 1, target));
                TargetFate entry{*fate, 0, text_at(value, "reason").value_or(""), 0, std::nullopt};
                if (const auto at = value.find("at"); at != value.end() && at->is_number_integer()) {
                    entry.at = at->get<std::int64_t>();
                }
                if (const auto tries = value.find("tries"); tries != value.end() && tries->is_number_unsigned()) {
                    // Held at the largest 32-bit value: 4294967296 becomes 4294967295, where a
                    // bare cast would give 0. A negative number is not unsigned, fails the test
                    // above and leaves 0.
                    entry.tries = static_cast<std::uint32_t>(std::min<std::uint64_t>(tries->get<std::uint64_t>(),
                                                                                     0xffffffffu));
                }
                record.fates[target] = std::move(entry);
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Goes through identity_key, so that a record and a queued play compare by the same rule: artist,
// track and start time, without the album.
std::string record_key(const PlayRecord& record) {
    PendingScrobble play;
    play.artist = record.artist;
    play.track = record.track;
    play.timestamp = record.timestamp;
    return identity_key(play);
}

// The key under which this target knows the play. A correction may have given the target names of
// its own, but the start time is the record's in either case.
std::string target_key(const PlayRecord& record, const TargetFate& fate) {
    if (!fate.names) return record_key(record);
    PendingScrobble play;
    play.artist = fate.names->artist;
    play.track = fate.names->track;
    play.timestamp = record.timestamp;
    return identity_key(play);
}

// The database source may be empty; the history then lives in memory only.
PlayHistory::PlayHistory(std::function<Result<std::shared_ptr<PlaysDatabase>>()> database,
                         std::shared_ptr<const Clock> clock)
    : database_(std::move(database)), clock_(std::move(clock)) {}

// A posted write_pending uses this object, so it must have finished before the members go.
PlayHistory::~PlayHistory() { wait_saved(); }

void PlayHistory::load() {
    {
        std::lock_guard lock(mutex_);
        if (loaded_) return;
        // Set before the read, so a second caller returns at once, possibly before the plays are
        // in. A failed read is not tried again.
        loaded_ = true;
    }
    if (!database_) return;
    // Read without mutex_, so that plays can be recorded meanwhile.
    auto database = database_();
    if (!database) {
        log::err("[HISTORY] cannot read the play history: " + database.error());
        return;
    }
    auto page = (*database)->history_page(std::nullopt, capacity);
    if (!page) {
        log::err("[HISTORY] cannot read the play history: " + page.error());
        return;
    }
    std::lock_guard lock(mutex_);
    // Plays recorded before the history was read are newer than all of it.
    for (auto& record : page->plays) {
        const std::string key = record_key(record);
        // A play recorded meanwhile may also be in the page. The copy in memory wins, as it can
        // hold changes not written yet.
        if (std::ranges::none_of(records_, [&key](const PlayRecord& r) { return record_key(r) == key; })) {
            records_.push_back(std::move(record));
        }
    }
    // Newest first, so cutting the end drops the oldest plays.
    if (records_.size() > capacity) records_.resize(capacity);
    version_.fetch_add(1);
}

// The caller holds mutex_, and the pointer is good only until records_ changes. A play corrected
// from A to B at one target is found there under B by the first loop and under A by the second.
PlayRecord* PlayHistory::find_locked(std::string_view target, const std::string& key) {
    // The target's own copy first: after a correction of that copy alone it names the play so.
    for (auto& record : records_) {
        const auto fate = record.fates.find(std::string(target));
        if (fate != record.fates.end() && fate->second.names && target_key(record, fate->second) == key) return &record;
    }
    for (auto& record : records_) {
        if (record_key(record) == key) return &record;
    }
    return nullptr;
}

// Finds the play's record or makes one, and fills in an album the record lacks. The caller holds
// mutex_ and must be done with the reference before records_ changes again.
PlayRecord& PlayHistory::record_locked(std::string_view target, const PendingScrobble& play) {
    if (PlayRecord* found = find_locked(target, identity_key(play))) {
        if (!found->album && play.album) found->album = play.album;
        return *found;
    }
    // Newest first by the play's start: a historical play reported late goes where it belongs.
    const auto place = std::find_if(records_.begin(), records_.end(),
                                    [&](const PlayRecord& record) { return record.timestamp <= play.timestamp; });
    if (records_.size() >= capacity) {
        // Older than all those in memory: it is written to the database only.
        if (place == records_.end()) {
            // The caller fills in scratch_ like any record and queues its write, but the next such
            // play overwrites it.
            scratch_ = PlayRecord{play.artist, play.track, play.album, play.timestamp, {}, {}};
            return scratch_;
        }
        // Kept as an index because pop_back invalidates an iterator to the last record, which
        // `place` may be. In that case the play goes in at the new end.
        const auto index = place - records_.begin();
        records_.pop_back();
        return *records_.insert(records_.begin() + index, PlayRecord{play.artist, play.track, play.album, play.timestamp, {}, {}});
    }
    return *records_.insert(place, PlayRecord{play.artist, play.track, play.album, play.timestamp, {}, {}});
}

// Notes that a play began, with its cover and the edit made to its names, if there are any. The
// write captures copies, as it runs later on another thread.
void PlayHistory::started(const PendingScrobble& play, std::optional<std::string> cover_url,
                          std::optional<PlayEdit> edit) {
    std::lock_guard lock(mutex_);
    PlayRecord& record = record_locked("", play);
    // An empty address counts as none: it neither replaces a known cover here nor, once reset,
    // reaches the database.
    if (cover_url && !cover_url->empty()) record.cover_url = cover_url;
    if (cover_url && cover_url->empty()) cover_url.reset();
    if (edit) {
        // Cleaned before it is stored, so that memory and database hold the same text.
        edit->original.artist = text::clean_field(edit->original.artist, max_name_chars);
        edit->original.track = text::clean_field(edit->original.track, max_name_chars);
        edit->by = text::clean_field(edit->by, max_reason_chars);
        record.edit = edit;
    }
    changed_locked([play, cover_url, edit](PlaysDatabase& database) {
        return database.history_started(play, cover_url, edit);
    });
}

// Records what became of a play at one target. try_emplace puts the fate in when the target has
// none yet; otherwise the present one decides below whether the new one counts.
void PlayHistory::set_fate(std::string_view target, const PendingScrobble& play, PlayFate fate, std::string reason,
                           std::uint32_t tries) {
    std::lock_guard lock(mutex_);
    PlayRecord& record = record_locked(target, play);
    TargetFate next{fate, clock_->unix_seconds(), text::clean_field(reason, max_reason_chars), tries, std::nullopt};
    const auto [place, added] = record.fates.try_emplace(std::string(target), next);
    if (!added) {
        TargetFate& stored = place->second;
        // Once the target has the play, a late word about an earlier attempt does not undo that.
        if (stored.fate == PlayFate::sent && (fate == PlayFate::waiting || fate == PlayFate::not_counted)) return;
        // Nothing new: no write is queued, and the time stays that of the first report.
        if (stored.fate == fate && stored.reason == next.reason && stored.tries == next.tries) return;
        // Carried over, since replacing the entry would otherwise lose the target's corrected
        // names.
        next.names = stored.names;
        stored = next;
    }
    changed_locked([target = std::string(target), play, next](PlaysDatabase& database) {
        return database.history_fate(target, play, next);
    });
}

// Gives a play new names after a correction at one target. If other targets have a fate for the
// play, or another record holds the new key, only this target's names change; otherwise the record
// itself is renamed.
void PlayHistory::corrected(std::string_view target, const PendingScrobble& before, const PendingScrobble& after) {
    std::lock_guard lock(mutex_);
    const std::string name(target);
    const std::string new_key = identity_key(after);
    PlayRecord* record = find_locked(target, identity_key(before));
    if (record) {
        // The queue may have told of the corrected play already, as a record of its own: its
        // fate at this target joins the play's record.
        const auto twin = std::find_if(records_.begin(), records_.end(), [&](const PlayRecord& r) {
            return &r != record && record_key(r) == new_key;
        });
        if (twin != records_.end()) {
            if (const auto fate = twin->fates.find(name); fate != twin->fates.end()) {
                record->fates[name] = fate->second;
                twin->fates.erase(fate);
            }
            if (twin->fates.empty()) {
                // Worked out before erase makes `twin` invalid. Erasing an earlier record moves
                // the later ones down by one: with the twin at index 2 and the record at 5, the
                // record is then at 4.
                const bool before_record = &*twin < record;
                records_.erase(twin);
                if (before_record) --record;
            }
        }
        const bool shared = std::ranges::any_of(record->fates, [&name](const auto& entry) { return entry.first != name; });
        const bool key_taken = std::ranges::any_of(records_, [&](const PlayRecord& r) {
            return &r != record && record_key(r) == new_key;
        });
        if (!shared && !key_taken) {
            record->artist = after.artist;
            record->track = after.track;
            record->album = after.album;
            // The record now bears these names itself, so the target needs none of its own.
            if (const auto fate = record->fates.find(name); fate != record->fates.end()) fate->second.names.reset();
        } else {
            record->fates[name].names = PlayNames{after.artist, after.track, after.album};
        }
    }
    // Queued even when no record was found, as the play may be older than those kept in memory.
    changed_locked([name, before, after](PlaysDatabase& database) {
        return database.history_corrected(name, before, after);
    });
}

std::vector<PlayRecord> PlayHistory::snapshot() const {
    std::lock_guard lock(mutex_);
    return records_;
}

namespace {

// The filter as the database applies it, for the plays kept in memory (the search word by word,
// letter case folded for ASCII only: the database folds the rest).
bool passes(const PlayRecord& record, const HistoryFilter& filter) {
    // The start is included and the end is not: from 100 to 200 lets 100 through but not 200.
    if (filter.from_unix && record.timestamp < *filter.from_unix) return false;
    if (filter.to_unix && record.timestamp >= *filter.to_unix) return false;
    if (filter.fate || filter.target) {
        // Target and fate must match in the same entry: a play sent at one target and refused at
        // another does not pass as refused at the first.
        const bool found = std::ranges::any_of(record.fates, [&](const auto& entry) {
            return (!filter.target || entry.first == *filter.target) && (!filter.fate || entry.second.fate == *filter.fate);
        });
        if (!found) return false;
    }
    const auto folded = [](std::string text) {
        // The cast matters because tolower is undefined for negative values, which bytes above 127
        // can be as plain char.
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::string names = folded(record.artist + " " + record.track + " " + record.album.value_or(""));
    std::size_t at = 0;
    const std::string& search = filter.search;
    // Each word must occur somewhere in the names, and double spaces are skipped: "ab  cd" gives
    // "ab" at 0, an empty word at 3 and "cd" at 4.
    while (at < search.size()) {
        const std::size_t end = std::min(search.find(' ', at), search.size());
        if (end > at && names.find(folded(search.substr(at, end - at))) == std::string::npos) return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

PlayHistory::Page PlayHistory::page(std::optional<std::int64_t> before, std::size_t limit,
                                    const HistoryFilter& filter) const {
    if (database_) {
        // Lets queued writes reach the database first, so that the page shows changes just made.
        // It takes mutex_ itself and so must come before the lock below.
        wait_saved();
        if (auto database = database_()) {
            if (auto read = (*database)->history_page(before, limit, filter)) {
                return Page{std::move(read->plays), read->more, read->total};
            }
        }
    }
    std::lock_guard lock(mutex_);
    Page out;
    if (filter.any()) out.total = 0;
    for (const auto& record : records_) {
        if (before && record.timestamp >= *before) continue;
        if (!passes(record, filter)) continue;
        if (out.total) ++*out.total;
        // The first match past the limit only proves that there are more. With a limit of 2 and 5
        // matches under a filter, the page has 2 plays and a total of 5; without a filter the loop
        // stops at the third match.
        if (out.plays.size() == limit) {
            out.more = true;
            if (!out.total) break;  // counting goes on only for a filter
            continue;
        }
        out.plays.push_back(record);
    }
    return out;
}

// Counts plays per day as pairs of day number and count. In the fallback the map yields the days
// in ascending order, and days without plays are left out.
std::vector<std::pair<std::int64_t, std::int64_t>> PlayHistory::days(std::int64_t since_unix,
                                                                     std::int64_t offset_seconds) const {
    if (database_) {
        wait_saved();
        if (auto database = database_()) {
            if (auto read = (*database)->history_days(since_unix, offset_seconds)) return std::move(*read);
        }
    }
    std::map<std::int64_t, std::int64_t> counted;
    std::lock_guard lock(mutex_);
    for (const auto& record : records_) {
        if (record.timestamp < since_unix) continue;
        // One target with another fate is enough: removed at one and sent at another still counts.
        // A record without fates does not.
        const bool counts = std::ranges::any_of(record.fates, [](const auto& entry) {
            const PlayFate fate = entry.second.fate;
            return fate != PlayFate::not_counted && fate != PlayFate::removed && fate != PlayFate::too_old &&
                   fate != PlayFate::blocked;
        });
        // Days are numbered from the Unix epoch, shifted by the offset: 82800 (23:00) plus 7200 is
        // 90000, and divided by 86400 that is day 1.
        if (counts) ++counted[(record.timestamp + offset_seconds) / 86400];
    }
    return {counted.begin(), counted.end()};
}

// The history is written by a thread of its own: never behind the queues on the blocking
// threads, and never on an event loop.
boost::asio::thread_pool& history_thread() {
    // With one thread, posted tasks run one after another, for all histories that share it.
    static boost::asio::thread_pool thread(1);
    return thread;
}

// The caller holds mutex_, so that changes are queued in the order they were made in memory.
void PlayHistory::changed_locked(Write write) {
    version_.fetch_add(1);
    if (!database_) return;
    // Bounded: should the disk stall for long, the oldest changes give way (the newest stay in
    // memory and are shown all the same).
    if (writes_.size() >= 10'000) writes_.erase(writes_.begin());
    writes_.push_back(std::move(write));
    // A running write_pending looks at writes_ again before it stops, under the same mutex, so
    // this change is picked up without a second task.
    if (writing_) return;
    writing_ = true;
    boost::asio::post(history_thread(), [this] { write_pending(); });
}

// Takes all queued changes as one batch and writes them unlocked, so that recording a play never
// waits for the disk, then looks for changes that came in meanwhile.
void PlayHistory::write_pending() {
    std::unique_lock lock(mutex_);
    while (!writes_.empty()) {
        std::vector<Write> batch = std::move(writes_);
        // A moved-from vector has no promised content, so it is emptied explicitly.
        writes_.clear();
        lock.unlock();
        Result<void> written{};
        auto database = database_();
        if (!database) written = fail(database.error());
        for (auto& write : batch) {
            // After a failure the rest of the batch is dropped, not queued again; what it changed
            // in memory stays.
            if (!written) break;
            written = write(**database);
        }
        lock.lock();
        // Logged once per run of failures: the flag is cleared by the next batch that succeeds.
        if (!written && !failure_told_) log::err("[HISTORY] cannot save the play history: " + written.error());
        failure_told_ = !written;
        version_.fetch_add(1);
    }
    writing_ = false;
    // Notified with the lock still held: the destructor waits for this, and after an unlock it
    // could already be destroying written_.
    written_.notify_all();
}

// Returns at once when no write is under way. Must not be called with mutex_ held, nor on the
// history thread, where it would wait for itself.
void PlayHistory::wait_saved() const {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [this] { return !writing_; });
}

}  // namespace wrenlet
