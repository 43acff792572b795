#include <gtest/gtest.h>

#include <sqlite3.h>

#include "plays/plays_database.hpp"
#include "rules/rule_engine.hpp"
#include "rules/rules.hpp"
#include "rules/rules_file.hpp"
#include "support/temp_env.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

RuleSubject subject(std::string artist, std::string title, std::optional<std::string> album = std::nullopt,
                std::string page = {}) {
    return RuleSubject{std::move(artist), std::move(title), std::move(album), std::move(page)};
}

CompiledRules compiled(Rules rules) {
    auto built = CompiledRules::compile(std::move(rules));
    EXPECT_TRUE(built) << built.error();
    return built ? std::move(*built) : CompiledRules{};
}

TEST(Rules, EditsChangeTheirFieldInOrder) {
    const struct {
        EditRule rule;
        RuleSubject before;
        RuleSubject after;
    } cases[] = {
        // Plain text: every occurrence, letter case folded (Cyrillic too), the rest untouched.
        {{"", RuleField::artist, "кино", "Кино", false, false, true}, subject("КИНО и кино", "x"), subject("Кино и Кино", "x")},
        {{"", RuleField::title, "(Remastered 2011)", "", false, false, true}, subject("a", "Song (Remastered 2011)"),
         subject("a", "Song")},
        {{"", RuleField::title, "$1", "$2", false, true, true}, subject("a", "Price $1"), subject("a", "Price $2")},
        // A regular expression with a group, lookbehind and Unicode classes.
        {{"", RuleField::title, R"(\s*\((?:feat|ft)\.\s*([^)]+)\))", " with $1", true, false, true},
         subject("a", "Song (feat. Someone)"), subject("a", "Song with Someone")},
        {{"", RuleField::album, R"((?<=\p{L}) - (Single|EP)$)", "", true, false, true}, subject("a", "t", "Лето - Single"),
         subject("a", "t", "Лето")},
        // Letter case kept when asked.
        {{"", RuleField::title, "live", "LIVE", false, true, true}, subject("a", "Live live"), subject("a", "Live LIVE")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.find);
        const auto verdict = compiled(Rules{{c.rule}, {}}).apply(c.before);
        EXPECT_EQ(verdict.names, c.after);
        EXPECT_EQ(verdict.edited_by, std::vector<std::string>{"edit rule 1"});
        EXPECT_FALSE(verdict.blocked_by);
    }

    // Each edit works on the one before; a switched-off one does nothing; an album that is not
    // there is not made up.
    const auto chain = compiled(Rules{{{"first", RuleField::title, "a", "b", false, false, true},
                                       {"off", RuleField::title, "b", "x", false, false, false},
                                       {"second", RuleField::title, "b", "c", false, false, true},
                                       {"album", RuleField::album, "", "?", true, false, true}},
                                      {}});
    const auto verdict = chain.apply(subject("x", "a"));
    EXPECT_EQ(verdict.names, subject("x", "c"));
    EXPECT_EQ(verdict.edited_by, (std::vector<std::string>{"first", "second"}));
}

TEST(Rules, AnEditThatWouldEmptyAFieldLeavesItAndSaysSo) {
    const auto verdict = compiled(Rules{{{"wipe", RuleField::artist, ".*", "", true, false, true}}, {}}).apply(subject("A", "t"));
    EXPECT_EQ(verdict.names, subject("A", "t"));
    EXPECT_TRUE(verdict.edited_by.empty());
    ASSERT_EQ(verdict.notes.size(), 1u);
    EXPECT_EQ(verdict.notes[0], "[RULES] rule 'wipe' would leave the artist empty: not applied to this play");
}

TEST(Rules, BlocksMatchTheWholeFieldOrTheirPatternAfterTheEdits) {
    const Rules rules{{{"", RuleField::artist, "Podcast FM", "Radio Talk", false, false, true}},
                      {{"talk", RuleField::artist, "  radio talk ", false, false, true},
                       {"off", RuleField::title, "t", false, false, false},
                       {"jingle", RuleField::title, R"(^jingle\b)", true, false, true},
                       {"books", RuleField::page, R"(/audiobooks?/)", true, false, true}}};
    const auto engine = compiled(rules);
    const struct {
        RuleSubject play;
        std::optional<std::string> blocked_by;
    } cases[] = {
        {subject("Radio Talk", "x"), "talk"},
        {subject("RADIO TALK  ", "x"), "talk"},
        {subject("Podcast FM", "x"), "talk"},  // blocked as edited
        {subject("Radio Talker", "x"), std::nullopt},  // plain text is the whole field
        {subject("a", "Jingle 3"), "jingle"},
        {subject("a", "Jingles"), std::nullopt},
        {subject("a", "t"), std::nullopt},
        {subject("a", "b", std::nullopt, "https://music.example/audiobook/12"), "books"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.play.artist + " / " + c.play.title);
        EXPECT_EQ(engine.apply(c.play).blocked_by, c.blocked_by);
    }
}

// A pattern that backtracks without end on a hostile title stops at its limit: the rule is
// skipped for that play with a note, the others still apply.
TEST(Rules, AHostileTitleStopsAtTheLimit) {
    const auto engine = compiled(Rules{{{"hostile", RuleField::title, "(a+)+$", "x", true, false, true},
                                        {"fine", RuleField::artist, "A", "B", false, true, true}},
                                       {{"hostile block", RuleField::title, "(a+)+$", true, false, true}}});
    const std::string title = std::string(100'000, 'a') + "b";
    const auto verdict = engine.apply(subject("A", title));
    EXPECT_EQ(verdict.names.title, title);
    EXPECT_EQ(verdict.names.artist, "B");
    EXPECT_FALSE(verdict.blocked_by);
    EXPECT_EQ(verdict.notes, (std::vector<std::string>{
                                 "[RULES] rule 'hostile' skipped for this play: its pattern reached the match limit",
                                 "[RULES] rule 'hostile block' skipped for this play: its pattern reached the match limit"}));
}

TEST(Rules, APatternThatDoesNotCompileIsNamedWithItsPosition) {
    const auto edit = CompiledRules::compile(Rules{{{"ok", RuleField::title, "a", "", false, false, true},
                                                    {"broken", RuleField::title, "(feat", "", true, false, false}},
                                                   {}});
    ASSERT_FALSE(edit);
    EXPECT_EQ(edit.error(), "edit rule 2 (broken): at 5: missing closing parenthesis");
    const auto block = CompiledRules::compile(Rules{{}, {{"", RuleField::artist, "a{2,1}", true, false, true}}});
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error(), "block rule 1 (block rule 1): at 5: numbers out of order in {} quantifier");
}

TEST(Rules, TheFileReadsBackAsWrittenAndSaysWhatIsWrong) {
    const Rules rules{{{"Remaster", RuleField::title, R"(\s*\(Remaster(ed)?( \d{4})?\))", "", true, false, true}},
                      {{"Pods", RuleField::page, "/podcasts/", true, true, false}}};
    const auto read = parse_rules(serialize_rules(rules));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, rules);

    // Only find or match is needed; the rest has its default.
    const auto shortest = parse_rules(R"({"edits": [{"find": "x"}], "blocks": [{"match": "y"}]})");
    ASSERT_TRUE(shortest) << shortest.error();
    EXPECT_EQ(shortest->edits[0], (EditRule{"", RuleField::title, "x", "", false, false, true}));
    EXPECT_EQ(shortest->blocks[0], (BlockRule{"", RuleField::artist, "y", false, false, true}));

    const std::pair<const char*, const char*> faults[] = {
        {R"([])", "the rules are not a JSON object"},
        {R"({"edits": {}})", "\"edits\" is not a list"},
        {R"({"edits": [{"find": "a"}, {"replace": "b"}]})", "edit rule 2: \"find\" is missing"},
        {R"({"edits": [{"find": ""}]})", "edit rule 1: \"find\" is empty"},
        {R"({"edits": [{"find": "a", "field": "page"}]})", "edit rule 1: \"field\" is not artist, title or album"},
        {R"({"blocks": [{"match": "a", "regex": "yes"}]})", "block rule 1: \"regex\" is not true or false"},
        {R"({"blocks": [{"match": "  "}]})", "block rule 1: \"match\" is empty"},
        {R"({"blocks": [7]})", "block rule 1: it is not an object"},
    };
    for (const auto& [text, error] : faults) {
        const auto parsed = parse_rules(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

// rules.json: written by the one writer only when the result compiles; a file that cannot be
// used is kept aside under its own name, never overwritten, and said once.
TEST(RulesFile, TheOneWriterKeepsAsideWhatItCannotUse) {
    testing::TempDir folder;
    testing::ScopedEnv env;
    env.set_app_folders(folder.path());
    const auto file = *rules_file_path();
    auto empty = read_rules_file(100);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->rules, Rules{});

    const EditRule rule{"feat", RuleField::title, "feat.", "ft.", false, false, true};
    const auto add = [&](const EditRule& added) {
        return change_rules_file([&added](Rules& rules) -> Result<void> {
            rules.edits.push_back(added);
            return {};
        }, 200);
    };
    ASSERT_TRUE(add(rule));
    EXPECT_EQ(read_rules_file(300)->rules.edits, std::vector<EditRule>{rule});
    const std::string written = testing::read_text(file);
    const auto refused = add(EditRule{"broken", RuleField::title, "(x", "", true, false, true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "edit rule 2 (broken): at 2: missing closing parenthesis");
    EXPECT_EQ(testing::read_text(file), written);

    testing::write_text(file, R"({"edits": [{"find": "(x", "regex": true}]})");
    auto aside = read_rules_file(400);
    ASSERT_TRUE(aside) << aside.error();
    EXPECT_EQ(aside->kept_aside, "rules.json.unreadable-400");
    EXPECT_TRUE(aside->rules.edits.empty());
    EXPECT_EQ(testing::read_text(file.parent_path() / "rules.json.unreadable-400"), R"({"edits": [{"find": "(x", "regex": true}]})");
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_TRUE(add(rule));
    EXPECT_FALSE(read_rules_file(500)->kept_aside);
}

// A database from before the rules takes their column (and the search) on first open and keeps
// its plays.
TEST(RulesFile, AnEarlierDatabaseTakesTheEditColumn) {
    testing::TempDir folder;
    const auto file = folder.path() / "plays.sqlite3";
    {
        auto opened = PlaysDatabase::open(file, 100);
        ASSERT_TRUE(opened) << opened.error();
        const auto started = opened->database->history_started(PendingScrobble{"A", "Old", std::nullopt, 10, std::nullopt, 1, 0}, std::nullopt);
        ASSERT_TRUE(started) << started.error();
    }
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(fs::path_to_utf8(file).c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "DROP TABLE plays_search; ALTER TABLE plays DROP COLUMN edit; PRAGMA user_version=1;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    auto reopened = PlaysDatabase::open(file, 200);
    ASSERT_TRUE(reopened) << reopened.error();
    const PlayEdit edit{PlayNames{"a", "New (Remastered)", std::nullopt}, "remaster"};
    ASSERT_TRUE(reopened->database->history_started(PendingScrobble{"A", "New", std::nullopt, 20, std::nullopt, 1, 0},
                                                    std::nullopt, edit));
    const auto page = reopened->database->history_page(std::nullopt, 10);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->plays.size(), 2u);
    EXPECT_EQ(page->plays[0].edit, edit);
    EXPECT_EQ(page->plays[1].track, "Old");
    EXPECT_FALSE(page->plays[1].edit);
}

}  // namespace
}  // namespace wrenlet
