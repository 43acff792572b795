#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace wrenlet {

// A task-aware lock for coroutines on Asio: a waiting task is suspended instead of blocking its
// thread, waiters are served strictly first come, first served, and the lock passes straight
// from the releasing holder to the oldest waiter so that no newcomer can overtake it.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        void release() {
            if (owner_) std::exchange(owner_, nullptr)->unlock();
        }

    private:
        AsyncMutex* owner_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes (always through the handler's executor, never inline) once the caller holds
    // the lock. The caller must call unlock() exactly once afterwards; lock() does it for you.
    template <class Token>
    auto async_lock(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this](auto handler) {
                std::unique_lock state(state_);
                if (locked_) {
                    // Resumes the waiter through its own executor when the lock is handed over.
                    waiters_.emplace_back([h = std::move(handler)]() mutable {
                        boost::asio::post(std::move(h));
                    });
                    return;
                }
                locked_ = true;
                state.unlock();
                boost::asio::post(std::move(handler));
            },
            token);
    }

    // A free lock is taken at once, without a trip through the event loop; a held one queues.
    boost::asio::awaitable<Guard> lock() {
        if (try_lock()) co_return Guard(this);
        co_await async_lock(boost::asio::use_awaitable);
        co_return Guard(this);
    }

    // Takes the lock if nobody holds it (then nobody waits either).
    bool try_lock() {
        std::lock_guard state(state_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    void unlock() {
        std::unique_lock state(state_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        state.unlock();
        next();
    }

private:
    std::mutex state_;  // guards only the two fields below, never held while a task runs
    bool locked_ = false;
    std::deque<std::move_only_function<void()>> waiters_;
};

// A value that is only reached through its AsyncMutex.
template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(AsyncMutex::Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        AsyncMutex::Guard guard_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    boost::asio::awaitable<Lock> lock() {
        if (mutex_.try_lock()) co_return Lock(AsyncMutex::Guard(&mutex_), value_);
        auto guard = co_await mutex_.lock();
        co_return Lock(std::move(guard), value_);
    }

private:
    AsyncMutex mutex_;
    T value_{};
};

}  // namespace wrenlet
