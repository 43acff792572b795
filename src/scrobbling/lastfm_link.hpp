#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lastfm/lastfm_failure.hpp"
#include "state/shared_state.hpp"
#include "util/backoff.hpp"

namespace wrenlet {

// Why nothing may be sent to Last.fm right now, or nullopt when plays may go.
std::optional<std::string> sending_held(const LastfmStatus& status, const Clock& clock);

// What the tray's Last.fm line says beyond connected / not connected.
LastfmProblem problem_of(const LastfmStatus& status);

// Tells the tray's line about the status; call it with the status lock held after a change.
void report_link(const SharedState& state, const LastfmStatus& status);

// The start of the next UTC day after `unix_seconds`.
std::int64_t next_utc_day(std::int64_t unix_seconds);

// The status after a request went through: up, with the outage, the network refusal and the
// backoff over. For callers that hold the status lock already.
void record_link_up(LastfmStatus& status, std::int64_t now);

// The status after a transient failure: the next request waits out the backoff.
void back_off(LastfmStatus& status, const Clock& clock, double jitter);

// A request went through: the link is up, and the backoff, a network refusal and an outage end.
boost::asio::awaitable<void> note_lastfm_success(SharedState& state);

// A request failed: applies what the failure means for every later request. A transient
// failure backs off; an ended session forgets its key (`used_session_key`, in memory and in
// config.json) and waits for the user; a refused password is not tried again; a refused API
// key stops everything. Each stop shows one popup. A refusal of the request's content changes
// nothing here: the sender deals with its plays.
boost::asio::awaitable<void> note_lastfm_failure(SharedState& state, const LastfmFailure& failure,
                                                 const std::string& used_session_key);

// Last.fm's daily scrobble limit was reached: nothing more goes before the next UTC day.
boost::asio::awaitable<void> note_daily_limit(SharedState& state);

// New credentials arrived: the stops that waited for the user end.
void end_user_stops(LastfmStatus& status);

// A session key the user gave (the extension's import, the sign-in on Last.fm's page) is in use
// from now on: the link counts as up, and the stops that waited for the user end.
boost::asio::awaitable<void> adopt_session_key(SharedState& state, std::string key);

}  // namespace wrenlet
