#pragma once

// Runs a helper program (the system's reg.exe) the way a tray program must: no console window
// flashes up, the child inherits our three standard streams and no other handle of ours (the
// listening socket included), and the caller's window keeps answering messages while it waits.
#include <string>

#include "util/result.hpp"

namespace wrenlet {

struct ChildRun {
    std::wstring program;       // full path: never searched for in the current folder
    std::wstring command_line;  // argv[0] included, already quoted
    bool quiet = false;         // standard output and error go to NUL instead of ours
};

// The child's exit code, or the system's text when it could not be started or waited for.
Result<unsigned long> run_child(const ChildRun& run);

}  // namespace wrenlet
