#include "util/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/log_file.hpp"
#include "util/log_output.hpp"
#include "util/text.hpp"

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

// "2027-01-04 03:21:38 ": when a line was logged, in UTC (the same on every machine a log is
// sent from).
std::string time_prefix() {
    const auto now = std::chrono::system_clock::now();
    const auto days = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(now - days)};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} ", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

// The log file and the window's view of the log. Lines wait in a bounded queue for the file's
// own thread, so a slow or full disk never holds up whoever logs; over the bound they are
// counted and the count is written once there is room again. Until the file is started the
// queue only fills up (the lines of start-up are written first once it starts).
class FileSink {
public:
    static constexpr std::size_t max_lines = 4096;
    static constexpr std::size_t max_bytes = 1u << 20;

    void add(std::string_view line) {
        std::string stamped = time_prefix();
        stamped.append(line);
        std::lock_guard lock(mutex_);
        // The window's view keeps a bounded start of each line; the file keeps it whole.
        recent_.push_back(stamped.size() <= recent_line_bytes ? stamped : text::excerpt(stamped, recent_line_bytes));
        if (recent_.size() > recent_capacity) recent_.pop_front();
        ++logged_;
        stamped.push_back('\n');
        if (queue_.size() >= max_lines || queued_bytes_ + stamped.size() > max_bytes) {
            ++dropped_;
            return;
        }
        queued_bytes_ += stamped.size();
        queue_.push_back(std::move(stamped));
        if (file_) wake_.notify_one();
    }

    void start(const std::filesystem::path& folder) {
        std::lock_guard lock(mutex_);
        if (file_) return;
        file_.emplace(folder);
        writer_ = std::thread([this] { drain(); });
    }

    std::vector<std::string> recent() {
        std::lock_guard lock(mutex_);
        return {recent_.begin(), recent_.end()};
    }

    // recent_ holds lines logged_ - recent_.size() + 1 … logged_.
    RecentLines recent_after(std::uint64_t after) {
        std::lock_guard lock(mutex_);
        RecentLines out;
        out.last = logged_;
        const std::uint64_t first = logged_ - recent_.size() + 1;
        const std::uint64_t from = std::max(first, after + 1);
        for (std::uint64_t number = from; number <= logged_; ++number) out.lines.push_back(recent_[number - first]);
        return out;
    }

private:
    void drain() {
        std::unique_lock lock(mutex_);
        bool told_failure = false;
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty() || dropped_ > 0; });
            std::string batch;
            while (!queue_.empty() && batch.size() < 64 * 1024) {
                batch += queue_.front();
                queued_bytes_ -= queue_.front().size();
                queue_.pop_front();
            }
            if (dropped_ > 0 && queue_.empty()) {
                batch += fmt::format("{}[LOG] {} lines dropped while the log file was behind\n", time_prefix(),
                                     dropped_);
                dropped_ = 0;
            }
            lock.unlock();
            auto written = file_->append(batch);  // only this thread touches the file
            if (!written && !told_failure) {
                told_failure = true;
                output::write_all(Stream::err, "[LOG] cannot write the log file: " + written.error() + "\n");
            } else if (written) {
                told_failure = false;
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::deque<std::string> recent_;
    std::uint64_t logged_ = 0;  // lines logged so far, the newest's number
    std::size_t queued_bytes_ = 0;
    std::size_t dropped_ = 0;
    std::optional<LogFile> file_;
    std::thread writer_;
};

// Never destroyed, like the output queue.
FileSink& file_sink() {
    static FileSink* instance = new FileSink;
    return *instance;
}

}  // namespace

// Every line is one line wherever it goes: whatever a title, an address or a service's answer
// carries is escaped, so no input can forge a line of its own or drive the terminal.
void out(std::string_view line) {
    const std::string safe = text::one_line(line);
    output_queue().write(Stream::out, safe);
    file_sink().add(safe);
}
void err(std::string_view line) {
    const std::string safe = text::one_line(line);
    output_queue().write(Stream::err, safe);
    file_sink().add(safe);
}

void start_file(const std::filesystem::path& folder) { file_sink().start(folder); }

std::vector<std::string> recent_lines() { return file_sink().recent(); }

RecentLines recent_lines_after(std::uint64_t after) { return file_sink().recent_after(after); }

}  // namespace wrenlet::log
