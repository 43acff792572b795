/*
 * Reads and rewrites the rules file under one lock. Both public operations load it through the
 * same helper, which parses and compiles the contents, renames a file with bad contents and
 * carries on with no rules, but returns an error when the file cannot be read. A change then edits
 * the loaded rules, compiles them and replaces the file.
 */
#include "rules/rules_file.hpp"

#include <fmt/format.h>

#include <mutex>

#include "config/app_config.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"

namespace wrenlet {
namespace {

constexpr std::uint64_t max_rules_file_bytes = 4u << 20;

// One mutex for the whole process, made on first use.
std::mutex& rules_write_lock() {
    static std::mutex lock;
    return lock;
}

// The file's rules, or why they cannot be used; `unusable` tells a file that is there but wrong
// from one that cannot be read now.
Result<Rules> rules_in(const std::filesystem::path& path, bool& unusable) {
    unusable = false;
    auto there = fs::target_exists(path);
    if (!there) return fail(fmt::format("rules read error ({}): {}", fs::path_to_utf8(path), there.error()));
    if (!*there) return Rules{};
    auto bytes = fs::read_file(path, max_rules_file_bytes);
    if (!bytes) return fail(fmt::format("rules read error ({}): {}", fs::path_to_utf8(path), bytes.error()));
    // From here a failure is the fault of the contents, not of reading, so the caller may rename
    // the file.
    unusable = true;
    auto rules = parse_rules(*bytes);
    if (!rules) return fail(rules.error());
    if (auto compiled = CompiledRules::compile(*rules); !compiled) return fail(compiled.error());
    unusable = false;
    return rules;
}

// The caller must hold `rules_write_lock`, since this may rename the file.
Result<RulesRead> read_unlocked(const std::filesystem::path& path, std::int64_t now_unix_seconds) {
    bool unusable = false;
    auto rules = rules_in(path, unusable);
    if (rules) return RulesRead{std::move(*rules), std::nullopt};
    if (!unusable) return fail(rules.error());
    const std::string name = fmt::format("rules.json.unreadable-{}", now_unix_seconds);
    // If the rename fails this is an error, not empty rules, so that a change cannot write over
    // the file.
    if (auto moved = fs::replace_file(path, path.parent_path() / name); !moved) {
        return fail(fmt::format("{}; keeping it aside failed ({}): {}", rules.error(), name, moved.error()));
    }
    log::err(fmt::format("[RULES] the rules file could not be used, kept as {}: {}", name, rules.error()));
    return RulesRead{Rules{}, name};
}

}  // namespace

Result<std::filesystem::path> rules_file_path() {
    auto dir = config_dir();
    if (!dir) return fail(dir.error());
    return *dir / "rules.json";
}

Result<RulesRead> read_rules_file(std::int64_t now_unix_seconds) {
    auto path = rules_file_path();
    if (!path) return fail(path.error());
    std::lock_guard lock(rules_write_lock());
    return read_unlocked(*path, now_unix_seconds);
}

Result<RulesChanged> change_rules_file(const std::function<Result<void>(Rules&)>& change, std::int64_t now_unix_seconds) {
    auto path = rules_file_path();
    if (!path) return fail(path.error());
    std::lock_guard lock(rules_write_lock());
    auto read = read_unlocked(*path, now_unix_seconds);
    if (!read) return fail(read.error());
    // Runs with the lock held, and the mutex is not recursive: `change` must not call back into
    // the functions here that read or change the file.
    if (auto changed = change(read->rules); !changed) return fail(changed.error());
    // Compiled before anything is written, so a broken pattern leaves the file on disk as it was.
    auto compiled = CompiledRules::compile(read->rules);
    if (!compiled) return fail(compiled.error());
    const auto dir = path->parent_path();
    if (auto made = fs::create_private_directories(dir); !made) {
        return fail(fmt::format("rules write error ({}): {}", fs::path_to_utf8(dir), made.error()));
    }
    // Sits beside the target because a rename is atomic only within one file system; the process
    // id keeps two processes' names apart.
    const auto temp = dir / fmt::format("rules.json.tmp.{}.{}", fs::process_id(), now_unix_seconds);
    if (auto written = fs::replace_file_atomically(*path, temp, serialize_rules(read->rules), true); !written) {
        return fail(fmt::format("rules write error ({}): {}", fs::path_to_utf8(*path), written.error()));
    }
    return RulesChanged{std::move(*compiled), read->kept_aside};
}

}  // namespace wrenlet
