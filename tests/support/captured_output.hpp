#pragma once

#include <string>

namespace wrenlet::testing {

// What the program writes to its standard output or error between the two calls, kept in a
// file of the test's temporary folder. Unlike the test framework's own capture, this works
// when that folder's name is outside the Windows ANSI code page.
void capture_stdout();
std::string captured_stdout();
// What standard output has received so far, the capture going on.
std::string peek_stdout();
void capture_stderr();
std::string captured_stderr();

}  // namespace wrenlet::testing
