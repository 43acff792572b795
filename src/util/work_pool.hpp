#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace wrenlet {

// A few threads of their own for work that takes long or much memory (decoding pictures), so
// that the server's I/O threads only ever wait for it, never do it.
class WorkPool {
public:
    WorkPool(std::size_t threads, std::size_t max_jobs) : pool_(threads), max_jobs_(max_jobs) {}

    // Runs `job` on the pool and waits for it, at most until `deadline`. Nothing when the
    // deadline passes first (the job still ends on the pool), when the job throws, or when
    // `max_jobs` are already queued or running.
    template <class T>
    boost::asio::awaitable<std::optional<T>> run(std::function<T()> job, std::chrono::steady_clock::time_point deadline) {
        if (jobs_.fetch_add(1) >= max_jobs_) {
            jobs_.fetch_sub(1);
            co_return std::nullopt;
        }
        // What the job and the waiter share. The timer stays in the waiter's frame: the job
        // never touches the waiter's I/O objects once the waiter is gone (the server may be
        // stopping), it only asks for a wake-up while the waiter is still there.
        struct Outcome {
            std::mutex mutex;
            std::optional<T> value;
            boost::asio::steady_timer* timer = nullptr;
        };
        auto outcome = std::make_shared<Outcome>();
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
        struct Leave {
            Outcome& outcome;
            ~Leave() {
                std::lock_guard lock(outcome.mutex);
                outcome.timer = nullptr;
            }
        } leave{*outcome};
        {
            std::lock_guard lock(outcome->mutex);
            outcome->timer = &timer;
        }
        boost::asio::post(pool_, [this, outcome, job = std::move(job), executor = timer.get_executor()] {
            // A job that throws gives nothing, like one that runs out of time: an exception
            // leaving a pool thread would end the process.
            std::optional<T> value;
            try {
                value.emplace(job());
            } catch (...) {
            }
            jobs_.fetch_sub(1);
            std::lock_guard lock(outcome->mutex);
            outcome->value = std::move(value);
            if (!outcome->timer) return;
            boost::asio::post(executor, [outcome] {
                std::lock_guard lock(outcome->mutex);
                if (outcome->timer) outcome->timer->cancel();
            });
        });
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        std::lock_guard lock(outcome->mutex);
        co_return std::move(outcome->value);
    }

private:
    boost::asio::thread_pool pool_;
    std::size_t max_jobs_;
    std::atomic<std::size_t> jobs_{0};
};

}  // namespace wrenlet
