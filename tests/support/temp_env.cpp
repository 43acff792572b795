#include "support/temp_env.hpp"
#include "util/file_ops.hpp"
#if defined(_WIN32)
#include "util/wide_text_windows.hpp"
#endif

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "util/file_ops.hpp"

namespace wrenlet::testing {

TempDir::TempDir() {
    std::random_device random;
    // Cyrillic, CJK and a space in every test folder: the program must handle a user's
    // profile named Юрий or a data folder under 音楽 as well as plain ASCII.
    path_ = std::filesystem::temp_directory_path() /
            fs::path_from_utf8("wrenlet test Юрий 音楽 " + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; give the owner rights back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// Values are UTF-8; on Windows the wide calls keep them whole outside the ANSI code page.
void set_variable(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    ::_wputenv_s(widen(name).c_str(), widen(value).c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unset_variable(const std::string& name) {
#if defined(_WIN32)
    ::_wputenv_s(widen(name).c_str(), L"");  // an empty value removes the variable there
#else
    ::unsetenv(name.c_str());
#endif
}

}  // namespace

void ScopedEnv::remember(const std::string& name) {
    if (saved_.contains(name)) return;
#if defined(_WIN32)
    const wchar_t* old = ::_wgetenv(widen(name).c_str());
    saved_[name] = old ? std::optional<std::string>(narrow(old)) : std::nullopt;
#else
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
#endif
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    set_variable(name, value);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    unset_variable(name);
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value) set_variable(name, *value);
        else unset_variable(name);
    }
}

void ScopedEnv::set_app_folders(const std::filesystem::path& base) {
    set("APPDATA", fs::path_to_utf8(base));
    set("LOCALAPPDATA", fs::path_to_utf8(base));
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + fs::path_to_utf8(path));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace wrenlet::testing
