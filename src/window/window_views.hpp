#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "state/shared_state.hpp"

namespace wrenlet {

// The window's status as JSON: the extension, each target's link (its tray line, the cause in
// words, the next try), the plays waiting and refused, and the history's version. Takes each
// lock only to copy a few fields; never reads a file. No secret is in it.
boost::asio::awaitable<std::string> window_status_json(SharedState state);

// The play history as JSON, newest first.
// `offset_seconds`: the page's time zone, east of UTC, for the chart's local days.
boost::asio::awaitable<std::string> window_plays_json(SharedState state, std::size_t limit,
                                                      std::int64_t offset_seconds, HistoryFilter filter = {});

// The page's texts in the user's language: {"language": "ru", "texts": {english: translation or
// [plural forms]}}; English has none (the page's own texts are English).
std::string window_texts_json();

// The log's newest lines and the folder it is kept in.
std::string window_log_json(const std::string& folder, std::uint64_t after = 0);

}  // namespace wrenlet
