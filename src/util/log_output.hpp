#pragma once

#include <cstddef>
#include <string_view>

// The operating system's side of the log: the two standard streams.
namespace wrenlet::log::output {

enum class Stream { out, err };

// True when `bytes` can be written to the stream now without waiting for a reader (a file, or
// a pipe or terminal with room for them).
bool ready_for(Stream stream, std::size_t bytes);

// Writes all of `bytes`, waiting as long as the reader makes it. Failures are dropped: there is
// nowhere left to report them.
void write_all(Stream stream, std::string_view bytes);

}  // namespace wrenlet::log::output
