#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace wrenlet {

// Threads for calls that block: file writes with their syncs, keyring calls. The event loops
// wait for these without running them, so one slow disk or keyring never holds up the requests
// and timers that share a loop.
inline boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

// Runs `work` on the blocking threads; the caller resumes on its own loop with the result.
template <class F>
auto offload(F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    std::optional<T> result;
    // The waiting frame owns `work` and `result` until the handler resumes it. Named objects
    // rather than temporaries inside the co_await: GCC 12 destroys those twice.
    auto initiation = [&work, &result](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::post(blocking_pool(), [&work, &result, handler = std::move(handler), executor]() mutable {
            result.emplace(work());
            boost::asio::post(executor, std::move(handler));
        });
    };
    auto done = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        std::move(initiation), boost::asio::use_awaitable);
    co_await std::move(done);
    co_return std::move(*result);
}

}  // namespace wrenlet
