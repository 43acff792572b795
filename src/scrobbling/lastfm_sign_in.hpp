#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "state/shared_state.hpp"
#include "util/result.hpp"

namespace wrenlet {

// Signing in to Last.fm through its web page, for users whose extension does not hand the
// companion a session: a token from auth.getToken, approved by the user on Last.fm's page for
// this build's API key, then traded for a session with auth.getSession. A sign-in begun from a
// second tab does not make the first one's page worthless: up to three pending tokens are kept,
// the newest first, and every one is asked about until one is approved or all have expired. They
// are kept in config.json (auth_token: "{token}@{requested at} …", protected like the other
// secrets; a single token of earlier versions takes its time from auth_token_requested_at) so a
// restart goes on waiting; a token older than an hour is dropped.
inline constexpr std::int64_t auth_token_life_seconds = 3600;
inline constexpr std::size_t max_pending_tokens = 3;

struct PendingToken {
    std::string token;
    std::int64_t requested_at = 0;
    bool operator==(const PendingToken&) const = default;
};
std::vector<PendingToken> pending_tokens(const LastfmConfig& config);
void set_pending_tokens(LastfmConfig& config, const std::vector<PendingToken>& tokens);

// Asks for a token, keeps it, starts waiting for the approval, and returns the address of the
// approval page for the user's browser.
boost::asio::awaitable<Result<std::string>> begin_lastfm_sign_in(SharedState state);

// Waits for the pending token's approval (asking every few seconds) and takes the session up
// once it comes: saved protected in config.json, used at once. Ends when there is no pending
// token, it was refused or expired, or one wait is running already.
void wait_for_lastfm_approval(const SharedState& state, const boost::asio::any_io_executor& executor);

// Forgets the session key and the stored password (so no sign-in follows on its own); the
// plays stay queued for the next sign-in.
boost::asio::awaitable<Result<void>> sign_out_of_lastfm(SharedState state);

}  // namespace wrenlet
