/*
 * Keeps the plays a target refused and turns lists of them into JSON and back. RefusedStore holds
 * no plays itself: load, add and remove lock the mutex, ask database_ for the database, work on
 * the rows under names_.id and report the resulting count. The listeners run while that mutex is
 * held, so a listener must not call back into the same store. The two JSON functions stand apart
 * and touch neither the store nor the database.
 */
#include "plays/refused_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "i18n/translate.hpp"
#include "plays/play_limits.hpp"
#include "plays/plays_database.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace wrenlet {
std::string serialize_refused_plays(const std::vector<RefusedPlay>& plays) {
    // The pending file's own format for the play, with Last.fm's error and the time beside it.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& refused : plays) {
        nlohmann::ordered_json item = pending_scrobble_json(refused.play);
        item["error"] = refused.error;
        item["refused_at"] = refused.refused_at;
        // An empty context is left out, and a missing key reads back as empty, so both directions
        // agree.
        if (!refused.context.empty()) item["context"] = refused.context;
        list.push_back(std::move(item));
    }
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw.
    return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<RefusedPlay>> parse_refused_plays(std::string_view text) {
    // Exceptions are switched off here: broken JSON comes back as a discarded value and is checked
    // below.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return fail("not a list of refused plays");
    // Each item is read as a pending play (its extra keys ignored), then the two of its own.
    auto plays = parse_pending_scrobbles(text);
    if (!plays) return fail(plays.error());
    std::vector<RefusedPlay> out;
    // Plays and items are paired by index. This relies on parse_pending_scrobbles giving one play
    // per array item in the same order; a skipped item would hand later plays the wrong error and
    // time.
    for (std::size_t i = 0; i < plays->size(); ++i) {
        const auto& item = parsed[i];
        // A key that is missing or of the wrong type keeps these defaults and does not fail the
        // whole list.
        RefusedPlay refused{std::move((*plays)[i]), "", 0, ""};
        if (item.contains("context") && item["context"].is_string()) refused.context = item["context"].get<std::string>();
        if (item.contains("error") && item["error"].is_string()) refused.error = item["error"].get<std::string>();
        if (item.contains("refused_at") && item["refused_at"].is_number_integer()) {
            refused.refused_at = item["refused_at"].get<std::int64_t>();
        }
        out.push_back(std::move(refused));
    }
    return out;
}

RefusedStore::RefusedStore(std::function<Result<std::shared_ptr<PlaysDatabase>>()> database, QueueNames names)
    : database_(std::move(database)), names_(std::move(names)) {}

void RefusedStore::set_count_listener(std::function<void(std::size_t)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void RefusedStore::set_notice_listener(std::function<void(const StoreNotice&)> listener) {
    std::lock_guard lock(mutex_);
    notice_ = std::move(listener);
}

void RefusedStore::report(std::size_t count) {
    if (listener_) listener_(count);
}

Result<std::vector<RefusedPlay>> RefusedStore::load() {
    std::lock_guard lock(mutex_);
    auto database = database_();
    if (!database) return fail(database.error());
    auto plays = (*database)->refused(names_.id);
    // A failed read reports nothing, so the listener keeps the last count it was told.
    if (plays) report(plays->size());
    return plays;
}

Result<void> RefusedStore::add(const std::vector<RefusedPlay>& added) {
    std::lock_guard lock(mutex_);
    auto database = database_();
    if (!database) return fail(database.error());
    std::vector<RefusedPlay> cleaned = added;
    for (auto& refused : cleaned) refused.error = text::clean_field(refused.error, max_reason_chars);
    auto dropped = (*database)->add_refused(names_.id, cleaned, capacity);
    if (!dropped) return fail(dropped.error());
    if (!dropped->empty()) {
        // Said once as the first refusal is dropped for room, as the queue says it.
        if (!full_told_ && notice_) {
            notice_({fmt::format("{} plays refused by {} are kept: from now on the oldest are dropped to make room",
                                 capacity, names_.target),
                     fmt::format(fmt::runtime(i18n::tr("{} plays refused by {} are kept: from now on the oldest are "
                                                       "dropped to make room")),
                                 capacity, names_.target)});
        }
        // Stays set until remove brings the count under capacity: a store that overflows at every
        // add gives one notice, while each dropped play still gets its log line.
        full_told_ = true;
        for (const auto& gone : *dropped) {
            log::err(fmt::format("{} refused plays full: dropped artist='{}' track='{}' timestamp={}", names_.log_tag,
                                 gone.play.artist, gone.play.track, gone.play.timestamp));
        }
    }
    // The plays are in by now, so a failed count only skips the report and the add still succeeds.
    auto count = (*database)->refused_count(names_.id);
    if (count) report(*count);
    return {};
}

Result<void> RefusedStore::remove(const std::vector<PendingScrobble>& gone) {
    std::lock_guard lock(mutex_);
    auto database = database_();
    if (!database) return fail(database.error());
    if (auto removed = (*database)->remove_refused(names_.id, gone); !removed) return removed;
    auto count = (*database)->refused_count(names_.id);
    if (!count) return fail(count.error());
    // With 500 kept, taking one out leaves 499 and clears the flag, so the next overflow is
    // announced again. If nothing matched and 500 remain, it stays set.
    if (*count < capacity) full_told_ = false;
    report(*count);
    return {};
}

}  // namespace wrenlet
