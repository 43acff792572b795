#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/file_ops.hpp"
#include "util/result.hpp"

namespace wrenlet {

// The log as a file the user can send in: lines are appended to `wrenlet_popup.log`, which is
// moved to `wrenlet_popup.log.1` (replacing the older copy) once it would grow past
// `max_bytes`. One writer at a time; the program's log thread is that writer.
class LogFile {
  public:
    static constexpr std::uint64_t default_max_bytes = 1u << 20;

    explicit LogFile(std::filesystem::path folder, std::uint64_t max_bytes = default_max_bytes);

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path older_path() const;

    // Appends `bytes` (whole lines), rotating first when they would not fit.
    Result<void> append(std::string_view bytes);

  private:
    Result<void> open();
    Result<void> rotate();

    std::filesystem::path folder_;
    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    std::optional<fs::WritableFile> file_;
    std::uint64_t size_ = 0;
};

// Where the log lives: the per-user state folder (Linux: $XDG_STATE_HOME or ~/.local/state;
// Windows: %LOCALAPPDATA%), in "wrenlet_popup".
Result<std::filesystem::path> log_dir();

}  // namespace wrenlet
