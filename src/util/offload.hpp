#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/result.hpp"

namespace wrenlet {

// Threads for calls that block: file writes with their syncs, keyring calls. The event loops
// wait for these without running them, so one slow disk or keyring never holds up the requests
// and timers that share a loop.
inline boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

namespace detail {

inline std::atomic<int>& offloads_in_flight() {
    static std::atomic<int> count{0};
    return count;
}

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, std::string>> : std::true_type {};

// An exception escaping work on a pool thread would end the process; it becomes the work's
// failure instead.
template <class F>
auto run_caught(F& work) -> std::invoke_result_t<F&> {
    try {
        return work();
    } catch (const std::exception& error) {
        return fail(std::string("blocking work failed: ") + error.what());
    } catch (...) {
        return fail("blocking work failed: unknown error");
    }
}

}  // namespace detail

// Runs `work` on `pool` and resumes the awaiting coroutine on its own executor with what it
// returned; that executor counts as busy meanwhile. The awaiting frame owns `work` and the
// result until it resumes, so the pool task refers to them and owns nothing.
template <class F>
auto run_on_pool(boost::asio::thread_pool& pool, F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    std::optional<T> result;
    auto initiation = [&pool, &work, &result](auto handler) {
        auto busy = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        detail::offloads_in_flight().fetch_add(1);
        boost::asio::post(pool, [&work, &result, handler = std::move(handler), busy = std::move(busy)]() mutable {
            result.emplace(work());
            boost::asio::post(busy.get_executor(), std::move(handler));
            busy.reset();
            detail::offloads_in_flight().fetch_sub(1);
        });
    };
    // The initiation is moved into async_initiate, and the awaitable moved into the co_await,
    // rather than built inside the co_await expression: GCC 12 destroys the temporaries of such
    // an expression twice, which only a moved-from object survives.
    auto done = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        std::move(initiation), boost::asio::use_awaitable);
    co_await std::move(done);
    co_return std::move(*result);
}

// Runs `work` on the blocking threads; the caller resumes on its own loop with the result.
// The work returns a Result, so that whatever goes wrong on the pool comes back as a value.
template <class F>
auto offload(F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    static_assert(detail::is_result<std::invoke_result_t<F&>>::value, "offloaded work returns a Result");
    auto caught = [&work] { return detail::run_caught(work); };
    auto done = run_on_pool(blocking_pool(), std::move(caught));
    co_return co_await std::move(done);
}

// Waits until no work run on a pool is left to hand back. An event loop that is torn down (tests
// do; the program never does) must wait for this after it stopped and before it is destroyed:
// work still on a pool hands its result back to the loop it came from.
inline void wait_for_offloaded_work() {
    while (detail::offloads_in_flight().load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace wrenlet
