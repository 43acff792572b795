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

}  // namespace wrenlet
