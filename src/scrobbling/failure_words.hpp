#pragma once

#include <string>

#include "lastfm/lastfm_failure.hpp"
#include "listenbrainz/listenbrainz_api.hpp"

namespace wrenlet {

// A failure as the user reads it, in the user's language: what happened, never an answer's raw
// body (the log keeps that). "Last.fm is not answering right now" for an outage, Last.fm's own
// words (without its answer) for a play it would not take.
std::string lastfm_failure_words(const LastfmFailure& failure);
std::string listenbrainz_failure_words(const ListenbrainzFailure& failure);

// Last.fm's own message in an error text ("Last.fm error 6: Invalid parameters; body=…" →
// "Invalid parameters"); empty when it carries none.
std::string lastfm_message(const std::string& text);

}  // namespace wrenlet
