#include "plays/refused_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "i18n/translate.hpp"
#include "plays/play_limits.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

// 500 refused plays with every name and the error at their caps take about 8.3 MB.
constexpr std::uint64_t max_file_bytes = 16ull << 20;

}  // namespace

std::string serialize_refused_plays(const std::vector<RefusedPlay>& plays) {
    // The pending file's own format for the play, with Last.fm's error and the time beside it.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& refused : plays) {
        nlohmann::ordered_json item = pending_scrobble_json(refused.play);
        item["error"] = refused.error;
        item["refused_at"] = refused.refused_at;
        if (!refused.context.empty()) item["context"] = refused.context;
        list.push_back(std::move(item));
    }
    return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<RefusedPlay>> parse_refused_plays(std::string_view text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return fail("not a list of refused plays");
    // Each item is read as a pending play (its extra keys ignored), then the two of its own.
    auto plays = parse_pending_scrobbles(text);
    if (!plays) return fail(plays.error());
    std::vector<RefusedPlay> out;
    for (std::size_t i = 0; i < plays->size(); ++i) {
        const auto& item = parsed[i];
        RefusedPlay refused{std::move((*plays)[i]), "", 0, ""};
        if (item.contains("context") && item["context"].is_string()) refused.context = item["context"].get<std::string>();
        if (item.contains("error") && item["error"].is_string()) refused.error = item["error"].get<std::string>();
        if (item.contains("refused_at") && item["refused_at"].is_number_integer()) {
            refused.refused_at = item["refused_at"].get<std::int64_t>();
        }
        out.push_back(std::move(refused));
    }
    return out;
}

RefusedStore::RefusedStore(std::function<Result<std::filesystem::path>()> folder, QueueNames names)
    : folder_(std::move(folder)), names_(std::move(names)) {}

Result<std::filesystem::path> RefusedStore::path() const {
    auto folder = folder_();
    if (!folder) return fail(folder.error());
    return *folder / fs::path_from_utf8(names_.refused_file_name());
}

void RefusedStore::set_count_listener(std::function<void(std::size_t)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void RefusedStore::report(std::size_t count) {
    if (listener_) listener_(count);
}

Result<std::vector<RefusedPlay>> RefusedStore::load_locked() {
    auto where = path();
    if (!where) return fail(where.error());
    auto there = fs::entry_exists(*where);
    if (!there) return fail(fmt::format("{} read error ({}): {}", names_.refused_what(), fs::path_to_utf8(*where), there.error()));
    if (!*there) return std::vector<RefusedPlay>{};
    auto bytes = fs::read_regular_file(*where, max_file_bytes);
    if (!bytes) return fail(fmt::format("{} read error ({}): {}", names_.refused_what(), fs::path_to_utf8(*where), bytes.error().text));
    auto plays = text::is_valid_utf8(*bytes) ? parse_refused_plays(*bytes) : fail("not UTF-8");
    if (!plays) {
        // Kept aside under another name rather than overwritten: these plays exist nowhere else.
        auto aside = *where;
        aside.replace_extension(fmt::format("json.corrupt.{}", fs::process_id()));
        if (auto moved = fs::replace_file(*where, aside); !moved) {
            return fail(fmt::format("{} parse error ({}): {}", names_.refused_what(), fs::path_to_utf8(*where), plays.error()));
        }
        log::err(fmt::format("{} damaged refused plays file moved aside: '{}' -> '{}'", names_.log_tag,
                             fs::path_to_utf8(*where), fs::path_to_utf8(aside)));
        return std::vector<RefusedPlay>{};
    }
    return plays;
}

Result<std::vector<RefusedPlay>> RefusedStore::load() {
    std::lock_guard lock(mutex_);
    auto plays = load_locked();
    if (plays) report(plays->size());
    return plays;
}

Result<void> RefusedStore::add(const std::vector<RefusedPlay>& added) {
    std::lock_guard lock(mutex_);
    auto plays = load_locked();
    if (!plays) return fail(plays.error());
    for (const auto& refused : added) {
        const std::string key = identity_key(refused.play);
        if (std::ranges::none_of(*plays, [&](const RefusedPlay& kept) { return identity_key(kept.play) == key; })) {
            plays->push_back(refused);
            plays->back().error = text::clean_field(refused.error, max_reason_chars);
        }
    }
    if (plays->size() > capacity) {
        // Said once before the first refusal is dropped for room, as the queue says it.
        if (!full_told_ && notice_) {
            notice_({fmt::format("{} plays refused by {} are kept: from now on the oldest are dropped to make room",
                                 capacity, names_.target),
                     fmt::format(fmt::runtime(i18n::tr("{} plays refused by {} are kept: from now on the oldest are "
                                                       "dropped to make room")),
                                 capacity, names_.target)});
        }
        full_told_ = true;
        const std::size_t dropped = plays->size() - capacity;
        for (std::size_t i = 0; i < dropped; ++i) {
            log::err(fmt::format("{} refused plays full: dropped artist='{}' track='{}' timestamp={}", names_.log_tag,
                                 (*plays)[i].play.artist, (*plays)[i].play.track, (*plays)[i].play.timestamp));
        }
        plays->erase(plays->begin(), plays->begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    return save_locked(*plays);
}

Result<void> RefusedStore::remove(const std::vector<PendingScrobble>& gone) {
    std::lock_guard lock(mutex_);
    auto plays = load_locked();
    if (!plays) return fail(plays.error());
    std::vector<std::string> keys;
    for (const auto& play : gone) keys.push_back(identity_key(play));
    const auto removed = std::erase_if(*plays, [&keys](const RefusedPlay& refused) {
        return std::ranges::find(keys, identity_key(refused.play)) != keys.end();
    });
    if (removed == 0) return {};
    if (plays->size() < capacity) full_told_ = false;
    return save_locked(*plays);
}

void RefusedStore::set_notice_listener(std::function<void(const StoreNotice&)> listener) {
    std::lock_guard lock(mutex_);
    notice_ = std::move(listener);
}

Result<void> RefusedStore::save_locked(const std::vector<RefusedPlay>& plays_to_save) {
    const auto* plays = &plays_to_save;
    auto where = path();
    if (!where) return fail(where.error());
    if (auto made = fs::create_private_directories(where->parent_path()); !made) {
        return fail(fmt::format("{} dir create error ({}): {}", names_.refused_what(), fs::path_to_utf8(where->parent_path()),
                                made.error()));
    }
    auto temp = *where;
    temp.replace_extension(fmt::format("json.tmp.{}", fs::process_id()));
    if (auto saved = fs::replace_file_atomically(*where, temp, serialize_refused_plays(*plays), true); !saved) {
        return fail(fmt::format("{} save error ({}): {}", names_.refused_what(), fs::path_to_utf8(*where), saved.error()));
    }
    report(plays->size());
    return {};
}

}  // namespace wrenlet
