#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace wrenlet {

// Suspends the calling task for a period without blocking its thread.
inline boost::asio::awaitable<void> async_sleep(std::chrono::milliseconds period) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, period);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// The next instant after `now` on a grid of `period` steps from `epoch`.
inline std::chrono::steady_clock::time_point next_on_grid(std::chrono::steady_clock::time_point now,
                                                          std::chrono::steady_clock::time_point epoch,
                                                          std::chrono::milliseconds period) {
    if (period.count() <= 0 || now < epoch) return now + period;
    const auto steps = (now - epoch) / period + 1;
    return epoch + steps * period;
}

// Suspends the calling task until the next multiple of `period` since the process's first such
// sleep. The periodic tasks of an idle program (the delivery tick, the heartbeat check, the
// watchdogs) then come due at the same instants when their periods divide each other, and the
// thread wakes once for all of them instead of once for each.
inline boost::asio::awaitable<void> async_sleep_on_grid(std::chrono::milliseconds period) {
    static const auto epoch = std::chrono::steady_clock::now();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    next_on_grid(std::chrono::steady_clock::now(), epoch, period));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace wrenlet
