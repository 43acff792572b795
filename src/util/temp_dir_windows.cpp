#include <windows.h>

#include <string>

#include "util/file_ops.hpp"
#include "util/temp_dir.hpp"

namespace wrenlet {

// The per-user temporary folder (%TEMP% under the user's profile), which other accounts
// cannot enter.
Result<std::filesystem::path> private_temp_dir() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length > buffer.size()) {
        buffer.assign(length, L'\0');
        length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    if (length == 0 || length > buffer.size()) {
        return fail(fs::os_error_text(std::error_code(static_cast<int>(GetLastError()), std::system_category())));
    }
    buffer.resize(length);
    return std::filesystem::path(buffer);
}

}  // namespace wrenlet
