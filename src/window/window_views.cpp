/*
 * Turns the shared state into the JSON texts the window's page reads: link status, play history,
 * translations and recent log lines. The status is put together from short locked reads, one block
 * for each source, while the history is queried through `offload`. The history's version stands in
 * both the status and the plays, so the page can compare the two and ask for plays again when they
 * differ. Track names, user names and error words come from outside, so every dump replaces
 * invalid UTF-8 where a strict one would throw.
 */
#include "window/window_views.hpp"

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "i18n/translate.hpp"
#include "scrobbling/lastfm_link.hpp"
#include "state/lastfm_row.hpp"
#include "state/listenbrainz_row.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

using Json = nlohmann::ordered_json;

// The companion's own address for a play's cover; only web covers are fetched for the page.
Json window_cover(CoverCache& covers, const std::optional<std::string>& url) {
    const auto begins = [&](std::string_view scheme) {
        return url->size() >= scheme.size() && text::equals_ignoring_ascii_case(url->substr(0, scheme.size()), scheme);
    };
    if (!url || !(begins("https://") || begins("http://"))) {
        return nullptr;
    }
    return covers.address_for(*url);
}

// A missing value becomes null, which keeps it apart from a real 0.
Json optional_number(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// A moment on the steady clock as Unix seconds, for the page to show as a time; null when it
// has passed.
Json unix_time_of(std::int64_t steady_ms, const Clock& clock) {
    const std::int64_t left = steady_ms - clock.steady_millis();
    // A stored 0 stands for no moment set, so it gives null whatever the clock says.
    if (steady_ms == 0 || left <= 0) return nullptr;
    // The rest is rounded up to whole seconds: 1 ms left gives 1, 1000 gives 1 and 1500 gives 2.
    // Rounding down would show a try 400 ms away as due now.
    return clock.unix_seconds() + (left + 999) / 1000;
}

// These are fixed identifiers for the page, not words for the user, so they are not translated.
// The switch has no default, which lets a compiler warn when a new Link value is not handled; the
// last return serves a value outside the enum.
std::string_view link_name(LastfmRow::Link link) {
    switch (link) {
        case LastfmRow::Link::connected: return "connected";
        case LastfmRow::Link::not_connected: return "not_connected";
        case LastfmRow::Link::not_signed_in: return "not_signed_in";
        case LastfmRow::Link::sign_in_again: return "sign_in_again";
        case LastfmRow::Link::api_key_refused: return "api_key_refused";
        case LastfmRow::Link::network_refused: return "network_refused";
        case LastfmRow::Link::signature_refused: return "signature_refused";
        case LastfmRow::Link::proxy_login: return "proxy_login";
        case LastfmRow::Link::unexpected_answer: return "unexpected_answer";
    }
    return "not_connected";
}

// Uses the same spellings as the Last.fm overload for the three states both have, so the page can
// treat them alike.
std::string_view link_name(ListenbrainzRow::Link link) {
    switch (link) {
        case ListenbrainzRow::Link::connected: return "connected";
        case ListenbrainzRow::Link::not_connected: return "not_connected";
        case ListenbrainzRow::Link::not_signed_in: return "not_signed_in";
    }
    return "not_connected";
}

}  // namespace

boost::asio::awaitable<std::string> window_status_json(SharedState state) {
    const Clock& clock = *state.clock;
    Json out;
    {
        auto presence = co_await state.extension_presence->lock();
        out["extension"] = {{"connected", presence->connected},
                            {"since", optional_number(presence->changed_at)},
                            {"last_seen", optional_number(presence->last_seen_at)}};
    }
    {
        // A copy of the row, taken before the status lock below.
        const LastfmRow row = state.lastfm_row->current();
        Json lastfm = {{"enabled", row.shown}, {"line", lastfm_row_text(row)}, {"link", link_name(row.link)},
                       {"user", row.username},
                       {"waiting", row.waiting}, {"refused", row.refused}};
        auto status = co_await state.lastfm_status->lock();
        // Judged while the status is locked; an empty result means nothing holds the sending back
        // and is shown as null.
        const auto held = sending_held(*status, clock);
        lastfm["held"] = held ? Json(*held) : Json(nullptr);
        lastfm["next_try"] = unix_time_of(status->retry_at_steady_ms, clock);
        // Already in Unix seconds, unlike the steady milliseconds of the next try, so it is
        // compared directly; a pause that is over becomes null.
        lastfm["paused_until"] = status->paused_until > clock.unix_seconds() ? Json(status->paused_until) : Json(nullptr);
        // In the user's words; the raw answer stays in the log.
        lastfm["last_error"] = status->last_error_words ? Json(*status->last_error_words) : Json(nullptr);
        out["lastfm"] = std::move(lastfm);
    }
    {
        const ListenbrainzRow row = state.listenbrainz.row->current();
        // The row's text is optional; without one the page gets an empty line rather than null.
        Json listenbrainz = {{"enabled", row.shown}, {"line", listenbrainz_row_text(row).value_or("")},
                             {"link", link_name(row.link)}, {"user", row.user_name}, {"waiting", row.waiting},
                             {"refused", row.refused}};
        auto status = co_await state.listenbrainz.status->lock();
        listenbrainz["next_try"] = unix_time_of(status->retry_at_steady_ms, clock);
        listenbrainz["last_error"] = status->last_error_words ? Json(*status->last_error_words) : Json(nullptr);
        out["listenbrainz"] = std::move(listenbrainz);
    }
    out["history_version"] = state.history->version();
    out["settings_revision"] = settings_revision();
    co_return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `filter` is taken by value so that it can be moved into the worker's lambda.
boost::asio::awaitable<std::string> window_plays_json(SharedState state, std::size_t limit,
                                                      std::int64_t offset_seconds, HistoryFilter filter) {
    // Read before the plays: the page asks again should the history move meanwhile.
    const std::uint64_t version = state.history->version();
    // From the database: off the event loop.
    struct Read {
        // Carries both query results back from a single trip to the worker.
        PlayHistory::Page page;
        std::vector<std::pair<std::int64_t, std::int64_t>> days;
    };
    // The chart's days come from every play of the last month, not only the page's.
    const std::int64_t since = state.clock->unix_seconds() - 31 * 86400;
    // Captures its inputs by value, so the work does not lean on this coroutine's locals. The
    // return type is spelled out because the body returns a plain Read, while a Result is wanted.
    // `since` lies 31 days back, or 2,678,400 seconds.
    auto reading = [history = state.history, limit, since, offset_seconds, filter = std::move(filter)]() -> Result<Read> {
        return Read{history->page(std::nullopt, limit, filter), history->days(since, offset_seconds)};
    };
    const auto read = co_await offload(std::move(reading));
    // After a failed read the page is empty and so are the days; the JSON keeps its shape.
    const PlayHistory::Page page = read ? read->page : PlayHistory::Page{};
    Json days = Json::array();
    if (read) {
        // Each day becomes a two-element array, [day, count].
        for (const auto& [day, count] : read->days) days.push_back({day, count});
    }
    Json plays = Json::array();
    for (const PlayRecord& record : page.plays) {
        // Starts as an object so that a play without fates gives {} and not null; the keys are the
        // targets.
        Json fates = Json::object();
        for (const auto& [target, fate] : record.fates) {
            Json entry = {{"fate", fate_name(fate.fate)}, {"at", fate.at}, {"reason", fate.reason}, {"tries", fate.tries}};
            // The names this target has the play under, where the user corrected its copy only.
            if (fate.names) {
                // These keys are added only for a corrected copy. Where they are absent, the
                // play's own names below apply.
                entry["artist"] = fate.names->artist;
                entry["track"] = fate.names->track;
                entry["album"] = fate.names->album ? Json(*fate.names->album) : Json(nullptr);
            }
            fates[target] = std::move(entry);
        }
        plays.push_back({{"artist", record.artist},
                         {"track", record.track},
                         {"album", record.album ? Json(*record.album) : Json(nullptr)},
                         {"timestamp", record.timestamp},
                         {"cover", window_cover(*state.covers, record.cover_url)},
                         {"fates", std::move(fates)},
                         // The player's own names, where the user's edit rules changed them.
                         {"edit", record.edit ? Json{{"artist", record.edit->original.artist},
                                                     {"track", record.edit->original.track},
                                                     {"album", record.edit->original.album ? Json(*record.edit->original.album)
                                                                                           : Json(nullptr)},
                                                     {"by", record.edit->by}}
                                              : Json(nullptr)}});
    }
    // `version` is the number read at the start, not the current one. `total` is null when the
    // page carries no count.
    Json out = {{"version", version}, {"plays", std::move(plays)}, {"more", page.more}, {"days", std::move(days)},
                {"total", page.total ? Json(*page.total) : Json(nullptr)}};
    co_return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string window_texts_json() {
    Json texts = Json::object();
    for (const auto& [english, translated] : i18n::current_texts()) {
        // A text with one form is sent as a plain string, one with several plural forms as a list:
        // three forms give an array of three. The page has to accept both.
        texts[english] = translated.size() == 1 ? Json(translated.front()) : Json(translated);
    }
    const Json out = {{"language", i18n::language_tag(i18n::current_language())}, {"texts", std::move(texts)}};
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `last` goes back with the lines so that the page can send it as `after` next time and get just
// what is newer.
std::string window_log_json(const std::string& folder, std::uint64_t after) {
    const log::RecentLines recent = log::recent_lines_after(after);
    Json out = {{"folder", folder}, {"lines", recent.lines}, {"last", recent.last}};
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace wrenlet
