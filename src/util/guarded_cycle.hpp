#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string_view>
#include <utility>

#include "util/log.hpp"

namespace wrenlet {

// Runs one cycle of a background task. Errors are values everywhere, but should anything throw
// anyway, it ends only this cycle, with one line on standard error, never the task: a dead
// worker would silently stop every later scrobble. `tag` must outlive the cycle (a literal).
inline boost::asio::awaitable<void> guarded_cycle(std::string_view tag,
                                                  boost::asio::awaitable<void> cycle) {
    try {
        co_await std::move(cycle);
    } catch (const std::exception& error) {
        log::err(fmt::format("{} cycle failed: {}", tag, error.what()));
    } catch (...) {
        log::err(fmt::format("{} cycle failed: unknown error", tag));
    }
}

}  // namespace wrenlet
