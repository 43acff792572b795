#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/file_ops.hpp"
#include "util/temp_dir.hpp"

namespace wrenlet {

Result<std::filesystem::path> private_temp_dir() {
    std::filesystem::path dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        dir = std::filesystem::path(runtime) / "wrenlet_popup";
    } else {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        dir = base / ("wrenlet_popup-" + std::to_string(::getuid()));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(fs::os_error_text(std::error_code(errno, std::generic_category())));
    }
    // Whatever is there now must be a real folder of ours that nobody else can enter;
    // a shared temporary folder could hold one planted by another user.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return fail(fs::os_error_text(std::error_code(errno, std::generic_category())));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        return fail("temporary folder " + fs::path_to_utf8(dir) + " is not private to this user");
    }
    return dir;
}

}  // namespace wrenlet
