#include "plays/delivery_journal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "util/file_ops.hpp"
#include "util/log.hpp"

namespace wrenlet {

std::string journal_line(const PendingScrobble& play, char mark) {
    const nlohmann::json line = nlohmann::json::array({std::string(1, mark), play.artist, play.track, play.timestamp});
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::pair<PendingScrobble, char>> parse_journal_line(std::string_view line) {
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_array() || parsed.size() != 4 || !parsed[0].is_string() || !parsed[1].is_string() ||
        !parsed[2].is_string() || !parsed[3].is_number_integer()) {
        return std::nullopt;
    }
    const std::string mark = parsed[0].get<std::string>();
    if (mark != "S" && mark != "D" && mark != "N") return std::nullopt;
    PendingScrobble play;
    play.artist = parsed[1].get<std::string>();
    play.track = parsed[2].get<std::string>();
    play.timestamp = parsed[3].get<std::int64_t>();
    return std::pair{std::move(play), mark[0]};
}

DeliveryJournal::DeliveryJournal(std::function<Result<std::filesystem::path>()> folder, QueueNames names)
    : folder_(std::move(folder)), names_(std::move(names)) {}

Result<std::filesystem::path> DeliveryJournal::path() const {
    auto folder = folder_();
    if (!folder) return fail(folder.error());
    return *folder / fs::path_from_utf8(file_name());
}

void DeliveryJournal::note_locked(const Entry& entry) {
    const std::string key = identity_key(entry.play);
    last_mark_.insert_or_assign(key, entry);
}

DeliveryJournal::Recovered DeliveryJournal::recover() {
    std::lock_guard lock(mutex_);
    if (recovered_) return {};
    recovered_ = true;
    auto file = path();
    if (!file) return {};
    auto text = fs::read_regular_file(*file, max_file_bytes);
    if (!text) {
        // Missing is the usual case; anything else is said, and the plays it may have named are
        // sent as if it had never been written (the queue still holds them).
        auto there = fs::entry_exists(*file);
        if (!there || *there) {
            log::err(fmt::format("{} cannot read the delivery journal ({}): {}", names_.log_tag,
                                 fs::path_to_utf8(*file), text.error().text));
        }
        return {};
    }
    std::size_t damaged = 0;
    bytes_ = text->size();
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty()) continue;
        auto entry = parse_journal_line(line);
        if (!entry) {
            ++damaged;
            continue;
        }
        ++lines_;
        note_locked(Entry{std::move(entry->first), static_cast<Mark>(entry->second)});
    }
    if (damaged > 0) log::err(fmt::format("{} {} damaged lines in the delivery journal skipped", names_.log_tag, damaged));
    Recovered recovered;
    for (const auto& [key, entry] : last_mark_) {
        if (entry.mark == Mark::delivered) recovered.delivered.push_back(entry.play);
        if (entry.mark == Mark::sending) recovered.in_doubt.push_back(entry.play);
    }
    sort_by_timestamp(recovered.delivered);
    sort_by_timestamp(recovered.in_doubt);
    return recovered;
}

Result<void> DeliveryJournal::append_locked(const std::vector<Entry>& entries) {
    if (entries.empty()) return {};
    auto file = path();
    if (!file) return fail(file.error());
    std::string text;
    for (const auto& entry : entries) text += journal_line(entry.play, static_cast<char>(entry.mark));
    // Noted first: should the write fail, the compaction still knows these plays' state.
    for (const auto& entry : entries) note_locked(entry);
    if (auto made = fs::create_private_directories(file->parent_path()); !made) return fail(made.error());
    auto opened = fs::WritableFile::append(*file, true);
    if (!opened) return fail(fmt::format("journal open error ({}): {}", fs::path_to_utf8(*file), opened.error()));
    // One write: a kill leaves the lines whole or a damaged last line, which a load skips.
    if (auto written = opened->write_all(text); !written) {
        return fail(fmt::format("journal write error ({}): {}", fs::path_to_utf8(*file), written.error()));
    }
    lines_ += entries.size();
    bytes_ += text.size();
    if (auto synced = opened->sync_data(); !synced) {
        return fail(fmt::format("journal sync error ({}): {}", fs::path_to_utf8(*file), synced.error()));
    }
    return opened->close();
}

Result<void> DeliveryJournal::sending(std::span<const PendingScrobble> plays) {
    std::vector<Entry> entries;
    for (const auto& play : plays) entries.push_back(Entry{play, Mark::sending});
    std::lock_guard lock(mutex_);
    return append_locked(entries);
}

Result<void> DeliveryJournal::settled(std::span<const PendingScrobble> delivered,
                                      std::span<const PendingScrobble> not_delivered) {
    std::vector<Entry> entries;
    for (const auto& play : delivered) entries.push_back(Entry{play, Mark::delivered});
    for (const auto& play : not_delivered) entries.push_back(Entry{play, Mark::not_delivered});
    std::lock_guard lock(mutex_);
    return append_locked(entries);
}

Result<void> DeliveryJournal::compact(const std::vector<PendingScrobble>& queued, std::int64_t now_unix) {
    std::lock_guard lock(mutex_);
    // Before the first read the file may hold lines from an earlier run that nothing has looked
    // at yet: they stay.
    if (!recovered_) return {};
    std::unordered_set<std::string> in_queue;
    for (const auto& play : queued) in_queue.insert(identity_key(play));
    std::vector<Entry> kept;
    std::vector<const Entry*> remembered;
    std::uint64_t kept_bytes = 0;
    for (const auto& [key, entry] : last_mark_) {
        // On its way or in doubt: the only trace of that. Delivered but still listed in the
        // queue: the line keeps the next start from sending it again. Every play sent is in the
        // queue until its fate is known.
        if ((entry.mark == Mark::sending || entry.mark == Mark::delivered) && in_queue.contains(key)) {
            kept.push_back(entry);
            kept_bytes += journal_line(entry.play, static_cast<char>(entry.mark)).size();
        } else if (entry.mark == Mark::delivered && entry.play.timestamp >= now_unix - remember_seconds) {
            remembered.push_back(&entry);
        }
    }
    // The newest delivered plays are the likeliest to be reported again.
    std::ranges::sort(remembered, [](const Entry* a, const Entry* b) { return a->play.timestamp > b->play.timestamp; });
    std::uint64_t remembered_bytes = 0;
    for (const Entry* entry : remembered) {
        const std::size_t size = journal_line(entry->play, 'D').size();
        if (remembered_bytes + size > delivered_budget_bytes) break;
        remembered_bytes += size;
        kept.push_back(*entry);
    }
    kept_bytes += remembered_bytes;
    if (kept.size() == lines_) return {};
    // Rewriting costs the whole file: only once what is obsolete outweighs what is kept.
    const bool worth_it = kept.empty() || lines_ >= 2 * kept.size() + 64 || bytes_ > kept_bytes + (4ull << 20);
    if (!worth_it) return {};
    auto file = path();
    if (!file) return fail(file.error());
    std::ranges::sort(kept, [](const Entry& a, const Entry& b) { return a.play.timestamp < b.play.timestamp; });
    last_mark_.clear();
    for (const auto& entry : kept) note_locked(entry);
    lines_ = kept.size();
    bytes_ = kept_bytes;
    if (kept.empty()) {
        std::error_code ec;
        std::filesystem::remove(*file, ec);
        if (ec) return fail(fmt::format("journal remove error ({}): {}", fs::path_to_utf8(*file), fs::os_error_text(ec)));
        return {};
    }
    std::string text;
    for (const auto& entry : kept) text += journal_line(entry.play, static_cast<char>(entry.mark));
    auto temp = *file;
    temp += ".tmp";
    return fs::replace_file_atomically(*file, temp, text, true);
}

}  // namespace wrenlet
