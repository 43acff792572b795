#pragma once

#include <span>
#include <string>

namespace wrenlet {

// A Windows command line that the standard argument parser (CommandLineToArgvW, the C
// runtime's) splits back into exactly `arguments`: each one quoted when it holds white space or
// quotes, with quotes and the backslashes before them escaped.
std::string windows_command_line(std::span<const std::string> arguments);

}  // namespace wrenlet
