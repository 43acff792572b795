#include <windows.h>

#include "util/log_output.hpp"

namespace wrenlet::log::output {
namespace {

HANDLE handle_of(Stream stream) { return GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE); }

}  // namespace

bool ready_for(Stream stream, std::size_t bytes) {
    HANDLE handle = handle_of(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;  // nowhere to wait for
    if (GetFileType(handle) != FILE_TYPE_PIPE) return true;               // files and consoles take it
    // A pipe with room for the line takes it without waiting; the room is what its buffer has
    // left once the reader's unread bytes are counted.
    DWORD buffer_size = 0;
    if (!GetNamedPipeInfo(handle, nullptr, &buffer_size, nullptr, nullptr)) return false;
    DWORD unread = 0;
    if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &unread, nullptr)) return false;
    return buffer_size > unread && bytes <= buffer_size - unread;
}

void write_all(Stream stream, std::string_view bytes) {
    HANDLE handle = handle_of(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = bytes.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(bytes.size());
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

}  // namespace wrenlet::log::output
