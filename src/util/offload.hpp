#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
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

// Runs `work` on the blocking threads; the caller resumes on its own loop with the result.
// The work returns a Result, so that whatever goes wrong on the pool comes back as a value.
template <class F>
auto offload(F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    static_assert(detail::is_result<T>::value, "offloaded work returns a Result");
    std::optional<T> result;
    // The waiting frame owns `work` and `result` until the handler resumes it. The initiation is
    // moved into async_initiate rather than built inside the co_await expression: GCC 12
    // destroys such temporaries twice.
    auto initiation = [&work, &result](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        detail::offloads_in_flight().fetch_add(1);
        boost::asio::post(blocking_pool(), [&work, &result, handler = std::move(handler), executor]() mutable {
            result.emplace(detail::run_caught(work));
            boost::asio::post(executor, std::move(handler));
            detail::offloads_in_flight().fetch_sub(1);
        });
    };
    auto done = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        std::move(initiation), boost::asio::use_awaitable);
    co_await std::move(done);
    co_return std::move(*result);
}

// Waits until no offloaded work is left to hand back. An event loop that is torn down (tests
// do; the program never does) must wait for this after it stopped and before it is destroyed:
// work still on the blocking threads hands its result back to the loop it came from.
inline void wait_for_offloaded_work() {
    while (detail::offloads_in_flight().load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace wrenlet
