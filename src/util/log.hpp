#pragma once

#include <filesystem>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wrenlet::log {

// One call writes one whole line (a line feed is appended) under a process-wide lock, so lines
// from different threads never interleave. Progress goes to out(), failures and notices to err().
void out(std::string_view line);
void err(std::string_view line);

// From now on every line also goes to the log file in `folder` (see LogFile), written by a
// thread of its own, starting with the lines logged before (as many as the queue kept). Only
// the copy of the program that serves calls this, so two copies never write one file. Later
// calls change nothing.
void start_file(const std::filesystem::path& folder);

// The newest lines, oldest first, each with the UTC time it was logged ("2027-01-04 03:21:38 ").
// A line longer than `recent_line_bytes` is cut there (ending in "… ({size} bytes)"), so the
// lines kept take at most about 800 KiB in all.
inline constexpr std::size_t recent_capacity = 200;
inline constexpr std::size_t recent_line_bytes = 4096;
std::vector<std::string> recent_lines();
// The newest lines logged after line number `after` (0: all kept), and the number of the last
// line logged so far: a reader that asks with it again gets only what is new.
struct RecentLines {
    std::vector<std::string> lines;
    std::uint64_t last = 0;
};
RecentLines recent_lines_after(std::uint64_t after);

}  // namespace wrenlet::log
