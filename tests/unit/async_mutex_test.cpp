/*
 * Runs coroutines that contend for one lock and checks the order in which they get it and that
 * their updates survive suspension. The first test stays on one thread so arrival order is fixed;
 * the second shares a context between four threads.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>
#include <vector>

#include "util/async_mutex.hpp"

namespace wrenlet {
namespace {

namespace asio = boost::asio;

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<int> order;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto first = co_await mutex.lock();
        // Queue three waiters while the lock is held; they must get it in this order.
        for (int i = 1; i <= 3; ++i) {
            asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
                auto held = co_await mutex.lock();
                order.push_back(i);
            }, asio::detached);
            // Going through the queue lets waiter i reach lock() before waiter i+1 is spawned.
            co_await asio::post(io, asio::use_awaitable);
        }
        order.push_back(0);
    }, asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(AsyncMutex, KeepsUpdatesWholeAcrossThreadsAndSuspensions) {
    asio::io_context io;
    Guarded<std::pair<int, int>> counters;
    constexpr int tasks = 200;
    for (int i = 0; i < tasks; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto held = co_await counters.lock();
            // Read and write lie on either side of a suspension: if two tasks overlapped here,
            // both could store the same seen + 1 and first would end below 200.
            const int seen = held->first;
            co_await asio::post(io, asio::use_awaitable);  // suspend while holding the lock
            held->first = seen + 1;
            held->second += 1;
        }, asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();

    // The first context has run out of work and would need a restart, so the final read uses a
    // fresh one.
    asio::io_context check;
    asio::co_spawn(check, [&]() -> asio::awaitable<void> {
        auto held = co_await counters.lock();
        EXPECT_EQ(held->first, tasks);
        EXPECT_EQ(held->second, tasks);
    }, asio::detached);
    check.run();
}

}  // namespace
}  // namespace wrenlet
