#include "util/log.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "util/log_output.hpp"

namespace wrenlet::log {
namespace {

using output::Stream;

// Lines are written at once while the streams take them, so they appear whole and in order.
// When a reader stops reading (a full pipe, a paused terminal) lines wait in a bounded queue for
// a writer thread of their own instead of holding up the caller, a server thread; over the
// bound they are dropped and counted, and the count is reported once the output moves again.
class Output {
public:
    static constexpr std::size_t max_lines = 4096;
    static constexpr std::size_t max_bytes = 1u << 20;

    void write(Stream stream, std::string_view line) {
        std::string whole;
        whole.reserve(line.size() + 1);
        whole.append(line);
        whole.push_back('\n');
        std::lock_guard lock(mutex_);
        if (queue_.empty() && !writer_busy_ && output::ready_for(stream, whole.size())) {
            output::write_all(stream, whole);
            return;
        }
        if (queue_.size() >= max_lines || queued_bytes_ + whole.size() > max_bytes) {
            ++dropped_;
            return;
        }
        queued_bytes_ += whole.size();
        queue_.push_back({stream, std::move(whole)});
        if (!writer_.joinable()) writer_ = std::thread([this] { drain(); });
        wake_.notify_one();
    }

private:
    struct Line {
        Stream stream;
        std::string text;
    };

    void drain() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty() || dropped_ > 0; });
            Line next;
            if (!queue_.empty()) {
                next = std::move(queue_.front());
                queue_.pop_front();
                queued_bytes_ -= next.text.size();
            } else {
                next = {Stream::err, fmt::format("[LOG] {} lines dropped while the output was blocked\n", dropped_)};
                dropped_ = 0;
            }
            writer_busy_ = true;
            lock.unlock();
            output::write_all(next.stream, next.text);  // may wait for the reader: nobody else does
            lock.lock();
            writer_busy_ = false;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Line> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t dropped_ = 0;
    bool writer_busy_ = false;
    std::thread writer_;
};

// Never destroyed: its writer may be waiting on a reader when the process ends.
Output& output_queue() {
    static Output* instance = new Output;
    return *instance;
}

}  // namespace

void out(std::string_view line) { output_queue().write(Stream::out, line); }
void err(std::string_view line) { output_queue().write(Stream::err, line); }

}  // namespace wrenlet::log
