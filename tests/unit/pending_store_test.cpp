/*
 * Checks a store that keeps unsent plays as a JSON list on disk, using real files in a temporary
 * folder. The fixture shares one set of file operations and one manual clock with the store, so a
 * test can make a chosen step of a save fail and can predict the time stamps in file names. A save
 * goes through a temporary file that is created, written, synced and renamed over the list; the
 * tests break these steps in turn and then look at what a fresh load returns. Damaged content must
 * end up under a quarantine name, while a failed save must leave either the old list or the new
 * one to be found.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "plays/pending_store.hpp"
#include "support/captured_output.hpp"
#include "support/temp_env.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

using testing::read_text;
using testing::write_text;

// Album and duration stay empty, queued_at is fixed at 1000 and retry_count at 0, so two calls
// with the same arguments give equal records. The duplicate checks and whole-list comparisons rely
// on that.
PendingScrobble play(std::string track, std::int64_t timestamp, std::string artist = "Artist") {
    return PendingScrobble{std::move(artist), std::move(track), std::nullopt, timestamp, std::nullopt, 1000, 0};
}

// Real file operations, with single ones made to fail on demand.
class ScriptedOps : public PendingFileOps {
public:
    // A hook can veto a call but cannot replace it: an error is returned as it is, while a
    // success, like an unset hook, goes on to the real operation.
    std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)> rename_hook;
    std::function<Result<void>(const std::filesystem::path&)> remove_hook;
    // Each text makes its operation fail on every call until the test resets it, so a forgotten
    // reset would carry over into the following steps of the same test.
    std::optional<std::string> create_error, write_error, sync_error, exists_error;
    // Counts attempts, since it goes up before create_error is looked at. An unchanged count
    // therefore shows that no save got as far as its temporary file.
    int files_created = 0;

    Result<bool> exists(const std::filesystem::path& path) override {
        if (exists_error) return fail(*exists_error);
        return PendingFileOps::exists(path);
    }
    Result<fs::WritableFile> create_file(const std::filesystem::path& path) override {
        ++files_created;
        if (create_error) return fail(*create_error);
        return PendingFileOps::create_file(path);
    }
    Result<void> write_all(fs::WritableFile& file, std::string_view bytes) override {
        if (write_error) return fail(*write_error);
        return PendingFileOps::write_all(file, bytes);
    }
    Result<void> sync(fs::WritableFile& file) override {
        if (sync_error) return fail(*sync_error);
        return PendingFileOps::sync(file);
    }
    Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (rename_hook) {
            if (auto r = rename_hook(from, to); !r) return r;
        }
        return PendingFileOps::rename(from, to);
    }
    Result<void> remove(const std::filesystem::path& path) override {
        if (remove_hook) {
            if (auto r = remove_hook(path); !r) return r;
        }
        return PendingFileOps::remove(path);
    }
};

class PendingStoreTest : public ::testing::Test {
protected:
    // The store member is already constructed when this runs, so the tests depend on the store
    // looking up its folder when it is used and not in its constructor.
    void SetUp() override { env.set("APPDATA", fs::path_to_utf8(temp.path())); }
    std::filesystem::path folder() const { return temp.path() / "wrenlet_popup"; }
    std::filesystem::path file() const { return folder() / "pending_scrobbles.json"; }
    // Creates the folder first because the fixture does not: a new test starts without it, which
    // the missing-file test checks.
    void write_store(const std::string& text) {
        std::filesystem::create_directories(folder());
        write_text(file(), text);
    }
    // Sorted because a directory listing has no guaranteed order. Tests compare the whole list, so
    // a leftover temporary or quarantine file shows up as an extra name.
    std::vector<std::string> folder_names() const {
        std::vector<std::string> names = fs::list_directory(folder());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Goes through a real load, which can itself change the folder by moving a damaged file aside
    // or bringing a list back from its temporary file. A failed load is recorded as a test failure
    // and gives an empty list.
    std::vector<std::string> tracks() {
        std::vector<std::string> out;
        auto loaded = store.load();
        EXPECT_TRUE(loaded);
        for (const auto& p : loaded.value_or(std::vector<PendingScrobble>{})) out.push_back(p.track);
        return out;
    }

    // Declaration order matters: store is built from ops and clock and so must come after them,
    // and destruction in reverse order means the store and the environment go before the temporary
    // folder.
    testing::TempDir temp;
    testing::ScopedEnv env;
    // Stands still unless a test advances it. Names built from unix_seconds() or unix_millis() can
    // therefore be worked out in the test and compared exactly.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'123);
    std::shared_ptr<ScriptedOps> ops = std::make_shared<ScriptedOps>();
    PendingStore store{ops, clock};
};

TEST_F(PendingStoreTest, MissingFileLoadsEmptyAndFirstEnqueueWritesTheExactFormat) {
    ASSERT_TRUE(store.load());
    EXPECT_TRUE(store.load()->empty());
    // Loading must not leave traces: the folder appears with the first write, not with the first
    // look.
    EXPECT_FALSE(std::filesystem::exists(folder()));

    PendingScrobble full{"Björk", "Jóga \"live\"", "Homogenic", -3, 215.0, 1700000000, 0};
    ASSERT_TRUE(store.enqueue(full));
    ASSERT_TRUE(store.enqueue(play("Plain", 10)));
    // Compares every byte: key order, two-space indent, escaped quotes, unescaped non-ASCII
    // letters, the decimal in 215.0, null for absent values and no newline at the end.
    EXPECT_EQ(read_text(file()),
              "[\n"
              "  {\n"
              "    \"artist\": \"Björk\",\n"
              "    \"track\": \"Jóga \\\"live\\\"\",\n"
              "    \"album\": \"Homogenic\",\n"
              "    \"timestamp\": -3,\n"
              "    \"duration\": 215.0,\n"
              "    \"queued_at\": 1700000000,\n"
              "    \"retry_count\": 0\n"
              "  },\n"
              "  {\n"
              "    \"artist\": \"Artist\",\n"
              "    \"track\": \"Plain\",\n"
              "    \"album\": null,\n"
              "    \"timestamp\": 10,\n"
              "    \"duration\": null,\n"
              "    \"queued_at\": 1000,\n"
              "    \"retry_count\": 0\n"
              "  }\n"
              "]");
#if !defined(_WIN32)  // Windows has no such modes: the profile folder admits only its user
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
    // write for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ(folder_names(), std::vector<std::string>{"pending_scrobbles.json"});

    // Saving an empty list writes an empty array and keeps the file; it does not delete it.
    ASSERT_TRUE(store.save({}));
    EXPECT_EQ(read_text(file()), "[]");
}

TEST_F(PendingStoreTest, RecordsWithoutOptionalKeysAreWrittenBackWithNulls) {
    // The first record lacks album and duration and has an unknown key; the second has a null
    // album and a whole-number duration. Their timestamps, 5 then 4, also show that load keeps
    // file order, as the checks below go by position.
    write_store(R"([{"artist":"A","track":"T","timestamp":5,"queued_at":6,"retry_count":0,"extra":{}},)"
                R"({"artist":"B","track":"U","timestamp":4,"duration":215,"album":null,"queued_at":6,"retry_count":7}])");
    auto loaded = store.load();
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_FALSE((*loaded)[0].album);
    EXPECT_FALSE((*loaded)[0].duration);
    EXPECT_EQ((*loaded)[1].duration, 215.0);
    EXPECT_EQ((*loaded)[1].retry_count, 7u);
    ASSERT_TRUE(store.save(*loaded));
    const std::string text = read_text(file());
    // One search across three lines ties both nulls to the record with timestamp 5; the other
    // record has a null album too.
    EXPECT_NE(text.find("\"album\": null,\n    \"timestamp\": 5,\n    \"duration\": null"), std::string::npos) << text;
    EXPECT_NE(text.find("\"duration\": 215.0"), std::string::npos) << text;
    EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST_F(PendingStoreTest, UnparseableFilesAreQuarantinedAndStartFresh) {
    const std::string good = R"({"artist":"A","track":"T","timestamp":5,"queued_at":6,"retry_count":0})";
    const std::string cases[] = {
        "{}", "null", "", "[1]", "[" + good + "] x",
        R"([{"artist":"A","track":"T","timestamp":5.5,"queued_at":6,"retry_count":0}])",
        R"([{"artist":"A","artist":"B","track":"T","timestamp":5,"queued_at":6,"retry_count":0}])",
        R"([{"track":"T","timestamp":5,"queued_at":6,"retry_count":0}])",
        R"([{"artist":"A","track":"T","timestamp":5,"queued_at":6,"retry_count":-1}])",
    };
    for (const auto& text : cases) {
        write_store(text);
        // Moves to a new second before each load, so that each case gets a quarantine name of its
        // own. The expected name has to be worked out after this step.
        clock->advance_seconds(1);
        const auto quarantine = folder() / ("pending_scrobbles.json.corrupt." + std::to_string(clock->unix_seconds()));
        auto loaded = store.load();
        // Damage is not an error to the caller as long as the file could be moved aside: the load
        // succeeds with an empty list.
        ASSERT_TRUE(loaded) << text;
        EXPECT_TRUE(loaded->empty());
        EXPECT_FALSE(std::filesystem::exists(file())) << text;
        EXPECT_EQ(read_text(quarantine), text);
    }
    ASSERT_TRUE(store.enqueue(play("New", 1)));
    EXPECT_EQ(tracks(), std::vector<std::string>{"New"});

    write_store("[]");
    ASSERT_TRUE(store.load());
    EXPECT_TRUE(std::filesystem::exists(file()));  // an empty list is fine as it is
}

TEST_F(PendingStoreTest, InvalidUtf8IsSetAsideAndAFailedQuarantineKeepsTheFile) {
    // Not text at all: damaged, and moved aside byte for byte like a file that does not parse.
    write_store("[\xFF]");
    testing::capture_stderr();
    auto loaded = store.load();
    EXPECT_NE(testing::captured_stderr().find("parse error: stream did not contain valid UTF-8"), std::string::npos);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->empty());
    EXPECT_EQ(read_text(folder() / ("pending_scrobbles.json.corrupt." + std::to_string(clock->unix_seconds()))),
              "[\xFF]");
    // Without this step the second quarantine name would equal the first, which is already taken.
    clock->advance_seconds(1);

    write_store("{}");
    ops->rename_hook = [](const auto&, const auto&) -> Result<void> { return fail("denied"); };
    auto refused = store.load();
    ASSERT_FALSE(refused);
    const auto quarantine = folder() / ("pending_scrobbles.json.corrupt." + std::to_string(clock->unix_seconds()));
    // The error joins both reasons, why the content was refused and why the move failed. Checking
    // just its start and end leaves the parser's further detail open.
    EXPECT_TRUE(refused.error().starts_with("pending scrobbles parse error (" + fs::path_to_utf8(file()) + "): invalid type: map"))
        << refused.error();
    EXPECT_TRUE(refused.error().ends_with("; quarantine rename error (" + fs::path_to_utf8(quarantine) + "): denied"))
        << refused.error();
    EXPECT_EQ(read_text(file()), "{}");
}

TEST_F(PendingStoreTest, EnqueueDeduplicatesSortsAndCaps) {
    ASSERT_TRUE(store.enqueue(play("b", 20)));
    ASSERT_TRUE(store.enqueue(play("c", 30)));
    const int writes = ops->files_created;
    ASSERT_TRUE(store.enqueue(play("b", 20)));
    EXPECT_EQ(ops->files_created, writes);  // a known play is not written again
    // The same track one second later is a different play, so "b" is expected twice in the result.
    ASSERT_TRUE(store.enqueue(play("b", 21)));
    ASSERT_TRUE(store.enqueue(play("a", 5)));
    ASSERT_TRUE(store.enqueue(play("c2", 30)));  // equal timestamps keep arrival order
    EXPECT_EQ(tracks(), (std::vector<std::string>{"a", "b", "b", "c", "c2"}));

    std::vector<PendingScrobble> full;
    // Exactly at the cap, with timestamps 1000 to 1499, so each enqueue below goes one over it.
    for (int i = 0; i < 500; ++i) full.push_back(play("p" + std::to_string(i), 1000 + i));
    ASSERT_TRUE(store.save(full));
    testing::capture_stderr();
    // Timestamp 1 sorts to the front of 501 plays and is the one dropped, so the list ends as it
    // began and the call still succeeds.
    ASSERT_TRUE(store.enqueue(play("older", 1)));  // added and dropped again
    EXPECT_EQ(*store.load(), full);
    ASSERT_TRUE(store.enqueue(play("newest", 5000)));
    EXPECT_EQ(testing::captured_stderr(),
              "[PENDING_SCROBBLES] store full (500 plays): dropped the 1 oldest\n"
              "[PENDING_SCROBBLES] store full (500 plays): dropped the 1 oldest\n");
    // The play at 5000 pushed out p0, which leaves p1 at the front and the count at 500.
    auto after = *store.load();
    ASSERT_EQ(after.size(), 500u);
    EXPECT_EQ(after.front().track, "p1");
    EXPECT_EQ(after.back().track, "newest");
}

TEST_F(PendingStoreTest, SaveFailuresGiveTheirTextsAndLoseNoPlay) {
    ASSERT_TRUE(store.enqueue(play("old", 1)));
    const std::string path = fs::path_to_utf8(file());
    // Hides the fixture's temp folder for the rest of this test. The name holds the process id and
    // the clock's milliseconds, and as the clock is not advanced here, every save below uses this
    // same name.
    const std::string temp = fs::path_to_utf8(folder() / "pending_scrobbles.json.tmp.") + std::to_string(fs::process_id()) +
                             "." + std::to_string(clock->unix_millis());

    ops->create_error = "no space";
    EXPECT_EQ(store.save({}).error(), "pending scrobbles temp create error (" + temp + "): no space");
    ops->create_error.reset();
    ops->write_error = "io";
    EXPECT_EQ(store.save({}).error(), "pending scrobbles temp write error (" + temp + "): io");
    ops->write_error.reset();
    ops->sync_error = "io";
    EXPECT_EQ(store.save({}).error(), "pending scrobbles temp sync error (" + temp + "): io");
    ops->sync_error.reset();
    // Clears the temporary path before the rename cases; remove() just returns false if nothing is
    // there.
    std::filesystem::remove(temp);

    // First rename fails and the old file cannot be removed.
    ops->rename_hook = [](const auto&, const auto&) -> Result<void> { return fail("busy"); };
    // Refuses just the store file, so the store can still delete its temporary file, as the folder
    // check below expects.
    ops->remove_hook = [&](const auto& p) -> Result<void> {
        if (p == file()) return fail("locked");
        return {};
    };
    EXPECT_EQ(store.save({play("x", 2)}).error(),
              "pending scrobbles replace error (" + path + "): rename error: busy; remove existing error: locked");
    EXPECT_EQ(tracks(), std::vector<std::string>{"old"});
    EXPECT_EQ(folder_names(), std::vector<std::string>{"pending_scrobbles.json"});

    // First rename fails, the old file goes, the second rename works.
    int renames = 0;
    ops->remove_hook = nullptr;
    // Fails the first call alone. The second passes the hook and is then really carried out, into
    // the place the removed old file has left.
    ops->rename_hook = [&](const auto&, const auto&) -> Result<void> {
        if (++renames == 1) return fail("busy");
        return {};
    };
    ASSERT_TRUE(store.save({play("second try", 3)}));
    EXPECT_EQ(tracks(), std::vector<std::string>{"second try"});

    // Both renames fail: the list lives only in the temporary file, and the next load adopts it.
    ops->rename_hook = [](const auto& from, const auto&) -> Result<void> {
        if (fs::path_to_utf8(from.filename()).find(".tmp.") != std::string::npos) return fail("busy");
        return {};
    };
    // The old file was removed between the two attempts, so the temporary file holds the sole copy
    // and must survive the error.
    EXPECT_EQ(store.save({play("kept", 4), play("too", 5)}).error(),
              "pending scrobbles rename error (" + temp + " -> " + path + "): first error: busy; second error: busy");
    EXPECT_FALSE(std::filesystem::exists(file()));
    // Lets the load that follows move the temporary file into place, which the folder check then
    // confirms.
    ops->rename_hook = nullptr;
    EXPECT_EQ(tracks(), (std::vector<std::string>{"kept", "too"}));
    EXPECT_EQ(folder_names(), std::vector<std::string>{"pending_scrobbles.json"});

    // Rename fails with no store file: the temporary file is removed.
    std::filesystem::remove(file());
    ops->rename_hook = [](const auto&, const auto&) -> Result<void> { return fail("busy"); };
    EXPECT_EQ(store.save({}).error(), "pending scrobbles rename error (" + temp + " -> " + path + "): busy");
    EXPECT_TRUE(folder_names().empty());
}

TEST_F(PendingStoreTest, WhatIsNotASmallRegularFileIsMovedAsideNotRead) {
    const std::function<void(const std::filesystem::path&)> makers[] = {
        [](const auto& p) { std::filesystem::create_directory(p); },
#if !defined(_WIN32)  // named pipes and devices in the file system are a Unix matter
        [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },  // would block a reader for ever
        [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
#endif
        [](const auto& p) {
            // Starts as a valid empty list and is then grown to one byte more than max_file_bytes.
            write_text(p, "[]");
            std::filesystem::resize_file(p, PendingStore::max_file_bytes + 1);
        },
    };
    for (const auto& make : makers) {
        // Gives each maker an empty folder, so the single name expected below is its own. A
        // symbolic link is removed itself, not followed to its target.
        std::filesystem::remove_all(folder());
        std::filesystem::create_directories(folder());
        make(file());
        clock->advance_seconds(1);
        testing::capture_stderr();
        EXPECT_TRUE(tracks().empty());
        const std::string err = testing::captured_stderr();
        EXPECT_NE(err.find("[PENDING_SCROBBLES] corrupt file quarantined:"), std::string::npos) << err;
        const auto names = folder_names();
        ASSERT_EQ(names.size(), 1u);  // moved aside, nothing deleted
        EXPECT_TRUE(names[0].starts_with("pending_scrobbles.json.corrupt.")) << names[0];
        ASSERT_TRUE(store.enqueue(play("fresh", 1)));
        EXPECT_EQ(tracks(), std::vector<std::string>{"fresh"});
    }
}

TEST_F(PendingStoreTest, LeftoversOfOtherSavesAreNeverReadAndGoAfterASave) {
    // A complete but stale list left by a killed save, and the store itself quarantined.
    write_store("{ not a list");
    // Shaped like a save's temporary name, with 999 in the process id's place. Unlike a file that
    // this store's own failed save left behind, it must not be adopted, even though its list is
    // complete.
    write_text(folder() / "pending_scrobbles.json.tmp.999.1700000000000", serialize_pending_scrobbles({play("stale", 1)}));
    write_text(folder() / "pending_scrobbles.json.tmp.999.1700000000001", "[{\"artist\":");
    testing::capture_stderr();
    EXPECT_TRUE(tracks().empty());
    // Ends the capture; the text is not checked here.
    testing::captured_stderr();
    EXPECT_TRUE(tracks().empty());  // the store is missing now: still nothing adopted

    ASSERT_TRUE(store.enqueue(play("new", 2)));
    EXPECT_EQ(tracks(), std::vector<std::string>{"new"});
    for (const auto& name : folder_names()) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
}

TEST_F(PendingStoreTest, FolderThatCannotBeCreatedIsReported) {
    std::filesystem::create_directories(temp.path());
    // A plain file at the folder's path makes creating the folder fail without any hook.
    write_text(folder(), "a file where the folder should be");
    auto saved = store.save({});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("pending scrobbles dir create error (" + fs::path_to_utf8(folder()) + "): "))
        << saved.error();
}

TEST_F(PendingStoreTest, AListLeftInItsTemporaryFileIsFoundByEveryLoadUntilTheFileIsBack) {
    // An existing file is needed here: the failed save then removes it and keeps its temporary
    // file. With no store file, a failed rename deletes the temporary file instead.
    ASSERT_TRUE(store.enqueue(play("old", 1)));
    // Every rename fails: the save's two, and the recovery's in each load after it.
    ops->rename_hook = [](const auto&, const auto&) -> Result<void> { return fail("busy"); };
    ASSERT_FALSE(store.save({play("kept", 4), play("too", 5)}));
    EXPECT_EQ(tracks(), (std::vector<std::string>{"kept", "too"}));
    EXPECT_EQ(tracks(), (std::vector<std::string>{"kept", "too"}));  // the second load still finds it

    ops->rename_hook = nullptr;
    // With renames working again the recovered list and the new play end up in the store file.
    // "old" is gone because the failed save was meant to replace it.
    ASSERT_TRUE(store.enqueue(play("new", 6)));
    EXPECT_EQ(tracks(), (std::vector<std::string>{"kept", "too", "new"}));
    EXPECT_EQ(folder_names(), std::vector<std::string>{"pending_scrobbles.json"});
}

TEST_F(PendingStoreTest, AFileWhoseStatusCannotBeReadIsNotAnEmptyStore) {
    ASSERT_TRUE(store.enqueue(play("old", 1)));
    // If this error were taken for a missing file, the enqueue would write a list holding just
    // "new" over the existing one.
    ops->exists_error = "Permission denied (os error 13)";
    auto queued = store.enqueue(play("new", 2));
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error(), "pending scrobbles read error (" + fs::path_to_utf8(file()) + "): Permission denied (os error 13)");
    EXPECT_TRUE(store.waiting_in_memory(play("new", 2)));  // not given up on
    ops->exists_error.reset();
    // Nothing replaced the backlog, and the new play joins it from memory.
    EXPECT_EQ(tracks(), (std::vector<std::string>{"old", "new"}));
}

}  // namespace
}  // namespace wrenlet
