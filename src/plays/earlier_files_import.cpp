/*
 * Moves the plays of earlier files into the database in a single transaction: queue, journal and
 * refused plays for each target, then the history they share. ImportRun reads the files and sorts
 * their paths into taken and damaged, but renames nothing itself. The renames follow only after
 * the transaction has succeeded. An error from any step ends the whole import, while a file that
 * cannot be understood is set aside and the rest goes on. The "imported_at" setting, written in
 * the same transaction, makes later calls return an empty report.
 */
#include "plays/earlier_files_import.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "plays/play_history.hpp"
#include "plays/queue_names.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

// Far above what any earlier version wrote (their own read limits).
constexpr std::uint64_t max_file_bytes = 32ull << 20;
// What the earlier versions' stores still read as recent deliveries.
constexpr std::int64_t remember_seconds = 14 * 24 * 60 * 60;

struct Target {
    std::string id;
    QueueNames names;
};

// The state of one import. The path lists are only plans while the transaction runs: if it fails
// they are dropped with this object, and the files keep their names for the next attempt.
struct ImportRun {
    PlaysDatabase& database;
    std::filesystem::path folder;
    std::int64_t now;
    ImportReport report;
    std::vector<std::filesystem::path> taken;    // renamed .imported once the transaction is in
    std::vector<std::filesystem::path> damaged;  // renamed .corrupt

    // The file's text; nullopt when there is none or it cannot be understood (set aside later).
    Result<std::optional<std::string>> read(const std::string& name) {
        const auto path = folder / fs::path_from_utf8(name);
        auto there = fs::entry_exists(path);
        if (!there) return fail(fmt::format("{} read error ({}): {}", name, fs::path_to_utf8(path), there.error()));
        if (!*there) return std::optional<std::string>{};
        auto bytes = fs::read_regular_file(path, max_file_bytes);
        if (!bytes) {
            // An operating system error may pass, so it stops the import and leaves the file for
            // another try. The other kinds of read error lie with the file itself, which is set
            // aside.
            if (bytes.error().kind == fs::ReadError::Kind::os_error) {
                return fail(fmt::format("{} read error ({}): {}", name, fs::path_to_utf8(path), bytes.error().text));
            }
            set_aside(path, bytes.error().text);
            return std::optional<std::string>{};
        }
        if (!text::is_valid_utf8(*bytes)) {
            set_aside(path, "stream did not contain valid UTF-8");
            return std::optional<std::string>{};
        }
        // Noted as taken before its content is parsed; a caller whose parser rejects the text
        // calls set_aside(), which takes the path off this list again. An empty file comes back as
        // an empty string, not as nullopt.
        taken.push_back(path);
        return std::optional<std::string>(std::move(*bytes));
    }

    void set_aside(const std::filesystem::path& path, const std::string& why) {
        // A path must be on one list only, or it would be renamed twice.
        std::erase(taken, path);
        damaged.push_back(path);
        report.set_aside.push_back(fmt::format("'{}': {}", fs::path_to_utf8(path), why));
    }

    Result<void> queue(const Target& target) {
        std::optional<std::string> text;
        WRENLET_TRY_ASSIGN(text, read(target.names.file_name()));
        // Reached when read() gave no text, whether the queue file is missing or was set aside.
        if (!text) WRENLET_TRY_ASSIGN(text, read_interrupted_save(target));
        if (!text) return {};
        auto plays = parse_pending_scrobbles(*text);
        if (!plays) {
            set_aside(folder / fs::path_from_utf8(target.names.file_name()), plays.error());
            return {};
        }
        for (const auto& play : *plays) {
            // A database error has to leave as a failure, so that the transaction does not commit
            // part of a queue.
            if (auto added = database.add_queued(target.id, play); !added) return fail(added.error());
        }
        report.plays += plays->size();
        return {};
    }

    // A save that was killed between removing the old queue and its second rename left the
    // list only in its temporary file, named by a marker.
    Result<std::optional<std::string>> read_interrupted_save(const Target& target) {
        const std::string marker = target.names.file_name() + ".replacing";
        std::optional<std::string> named;
        WRENLET_TRY_ASSIGN(named, read(marker));
        if (!named) return std::optional<std::string>{};
        const std::string prefix = target.names.file_name() + ".tmp.";
        // The name comes from a file's content, so it must be one of this target's own temporary
        // files in this folder. For a queue "q.json", "q.json.tmp.7" is accepted and
        // "q.json.tmp.7/../x" is not. The marker is on the taken list either way.
        if (!named->starts_with(prefix) || named->find_first_of("/\\") != std::string::npos) {
            return std::optional<std::string>{};
        }
        return read(*named);
    }

    // Reduces the journal to the last mark of each play, adds the plays of the delivered note, and
    // writes both as database marks. A missing journal counts as empty, since the note may exist
    // without it.
    Result<void> journal(const Target& target) {
        std::optional<std::string> text;
        WRENLET_TRY_ASSIGN(text, read(target.names.stem + ".journal"));
        std::unordered_map<std::string, std::pair<PendingScrobble, char>> last;
        std::size_t damaged_lines = 0;
        // The string_view pieces below point into this string, so it has to outlive the loop.
        const std::string journal_text = text.value_or("");
        std::string_view rest = journal_text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            // A last line without a newline leaves rest empty, which ends the loop after that
            // line.
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            if (line.empty()) continue;
            auto entry = parse_journal_line(line);
            if (!entry) {
                ++damaged_lines;
                continue;
            }
            // Later lines win: "S" followed by "D" leaves the play delivered. "S" followed by "N"
            // leaves "N", which neither list below takes, so the play gets no mark.
            last.insert_or_assign(identity_key(entry->first), std::move(*entry));
        }
        if (damaged_lines > 0) {
            log::err(fmt::format("{} {} damaged lines in the delivery journal skipped", target.names.log_tag, damaged_lines));
        }
        std::vector<PendingScrobble> sending;
        std::vector<PendingScrobble> delivered;
        for (auto& [key, entry] : last) {
            if (entry.second == 'S') sending.push_back(std::move(entry.first));
            // The limit is on the play's own timestamp: with now at 2,000,000, plays from 790,400
            // on are kept. Plays in doubt are kept whatever their age.
            if (entry.second == 'D' && entry.first.timestamp >= now - remember_seconds) delivered.push_back(std::move(entry.first));
        }
        // The note of plays delivered whose removal from the queue failed.
        std::optional<std::string> note;
        WRENLET_TRY_ASSIGN(note, read(target.names.stem + ".delivered"));
        const std::string note_text = note.value_or("");
        rest = note_text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            // "{artist}|{track}|{timestamp}": the artist may hold '|', the timestamp never does.
            const auto stamp_at = line.rfind('|');
            // A '|' at position 0 leaves no room for an artist and a track, and stamp_at - 1 below
            // would wrap around.
            if (stamp_at == std::string_view::npos || stamp_at == 0) continue;
            // Searching from the right keeps a '|' within the artist: "A|B|Song|1700000000" gives
            // the artist "A|B" and the track "Song".
            const auto track_at = line.rfind('|', stamp_at - 1);
            if (track_at == std::string_view::npos) continue;
            PendingScrobble play;
            play.artist = std::string(line.substr(0, track_at));
            play.track = std::string(line.substr(track_at + 1, stamp_at - track_at - 1));
            const std::string stamp(line.substr(stamp_at + 1));
            try {
                std::size_t used = 0;
                play.timestamp = std::stoll(stamp, &used);
                // stoll stops at the first character that is no digit, so "170x" would pass as 170
                // without this check. An empty or too large number throws and skips the line as
                // well.
                if (used != stamp.size()) continue;
            } catch (const std::exception&) {
                continue;
            }
            delivered.push_back(std::move(play));
        }
        using Mark = PlaysDatabase::Mark;
        // Sending goes first, so a play that is in both lists, in doubt in the journal but named
        // in the note, has its delivered mark written last.
        if (auto marked = database.mark(target.id, sending, Mark::sending, now); !marked) return fail(marked.error());
        if (auto marked = database.mark(target.id, delivered, Mark::delivered, now); !marked) return fail(marked.error());
        return {};
    }

    Result<void> refused(const Target& target) {
        std::optional<std::string> text;
        WRENLET_TRY_ASSIGN(text, read(target.names.refused_file_name()));
        if (!text) return {};
        auto plays = parse_refused_plays(*text);
        if (!plays) {
            set_aside(folder / fs::path_from_utf8(target.names.refused_file_name()), plays.error());
            return {};
        }
        if (auto added = database.add_refused(target.id, *plays, SIZE_MAX); !added) return fail(added.error());
        report.plays += plays->size();
        return {};
    }

    // Both targets share this file, each record holding a fate per target, so it is read once
    // after the loop over the targets.
    Result<void> history() {
        std::optional<std::string> text;
        WRENLET_TRY_ASSIGN(text, read("play_history.json"));
        if (!text) return {};
        auto records = parse_play_history(*text);
        if (!records) {
            set_aside(folder / "play_history.json", records.error());
            return {};
        }
        for (const auto& record : *records) {
            const PendingScrobble play{record.artist, record.track, record.album, record.timestamp, std::nullopt, 0, 0};
            // The play is entered before its fates, which are then set on it target by target.
            if (auto started = database.history_started(play, record.cover_url); !started) return fail(started.error());
            for (const auto& [target, fate] : record.fates) {
                if (auto set = database.history_fate(target, play, fate); !set) return fail(set.error());
            }
        }
        // The total counts entries, so a play that is both queued and in the history adds two.
        report.plays += records->size();
        return {};
    }
};

}  // namespace

// Accepts exactly an array of three strings and an integer, such as
// ["D","Artist","Track",1700000000]. With exceptions turned off, the parser returns a discarded
// value for broken JSON such as ["D","Art, and that value fails the is_array() test.
std::optional<std::pair<PendingScrobble, char>> parse_journal_line(std::string_view line) {
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_array() || parsed.size() != 4 || !parsed[0].is_string() || !parsed[1].is_string() ||
        !parsed[2].is_string() || !parsed[3].is_number_integer()) {
        return std::nullopt;
    }
    const std::string mark = parsed[0].get<std::string>();
    // Comparing whole strings also rules out an empty mark, so mark[0] below exists.
    if (mark != "S" && mark != "D" && mark != "N") return std::nullopt;
    PendingScrobble play;
    play.artist = parsed[1].get<std::string>();
    play.track = parsed[2].get<std::string>();
    play.timestamp = parsed[3].get<std::int64_t>();
    return std::pair{std::move(play), mark[0]};
}

Result<ImportReport> import_earlier_files(PlaysDatabase& database, const std::filesystem::path& folder,
                                          std::int64_t now_unix) {
    auto done = database.setting("imported_at");
    if (!done) return fail(done.error());
    // The outer result tells whether the setting could be read, the inner one whether it is there.
    // Its presence alone counts, not its value.
    if (*done) return ImportReport{};
    ImportRun run{database, folder, now_unix, {}, {}, {}};
    const Target targets[] = {{"lastfm", QueueNames::lastfm()}, {"listenbrainz", QueueNames::listenbrainz()}};
    auto importing = [&]() -> Result<void> {
        for (const auto& target : targets) {
            if (auto taken = run.queue(target); !taken) return taken;
            if (auto taken = run.journal(target); !taken) return taken;
            if (auto taken = run.refused(target); !taken) return taken;
        }
        if (auto taken = run.history(); !taken) return taken;
        // Written last and inside the transaction, so the setting and the plays are stored
        // together or not at all.
        return database.set_setting("imported_at", std::to_string(now_unix));
    };
    if (auto imported = database.in_transaction(importing); !imported) {
        return fail("cannot take in the plays of an earlier version: " + imported.error());
    }
    // In the database now: renamed, never deleted, so nothing reads them twice.
    for (const auto& path : run.taken) {
        auto aside = path;
        aside += fs::path_from_utf8(fmt::format(".imported-{}", now_unix));
        // A failed rename is only logged: the plays are stored, and "imported_at" keeps the next
        // start from reading the file again.
        if (auto moved = fs::replace_file(path, aside); !moved) {
            log::err(fmt::format("[PLAYS] cannot rename '{}' after taking it in: {}", fs::path_to_utf8(path), moved.error()));
        }
    }
    for (const auto& path : run.damaged) {
        auto aside = path;
        aside += fs::path_from_utf8(fmt::format(".corrupt.{}", now_unix));
        (void)fs::replace_file(path, aside);
    }
    for (const auto& why : run.report.set_aside) log::err("[PLAYS] unreadable file of an earlier version set aside: " + why);
    // Temporary files of saves an earlier version left behind (each a stale copy of a queue).
    for (const auto& name : fs::list_directory(folder)) {
        // Runs after the renames, so a temporary file taken in through its marker already has
        // ".imported-" in its name and is kept.
        if (name.find(".json.tmp.") != std::string::npos && name.find(".imported-") == std::string::npos &&
            (name.starts_with("pending_") || name.starts_with("refused_") || name.starts_with("play_history"))) {
            std::error_code ignored;
            std::filesystem::remove(folder / fs::path_from_utf8(name), ignored);
        }
    }
    // Counts each file read, including a marker and the temporary file it names, but not those set
    // aside.
    run.report.files = run.taken.size();
    if (run.report.files > 0) {
        log::out(fmt::format("[PLAYS] took in {} files of an earlier version ({} plays)", run.report.files, run.report.plays));
    }
    return run.report;
}

}  // namespace wrenlet
