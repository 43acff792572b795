#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace wrenlet::testing {

// A throwaway folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets or clears environment variables for a test and restores them afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);
    // The settings (%APPDATA%) and this machine's plays (%LOCALAPPDATA% on Windows) both under
    // `base`, so that a test keeps all of them in its own temporary folder.
    void set_app_folders(const std::filesystem::path& base);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace wrenlet::testing
