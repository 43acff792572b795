// What the user's rules cost a play at intake: 50 rules (the five ready-made regular
// expressions, 30 plain edits, 10 plain blocks and 5 pattern blocks) applied to ordinary titles
// and to titles built against patterns (a long run of one letter that makes a nested repeat
// backtrack, the longest title a play keeps), one play at a time as the intake runs them.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "rules/rule_engine.hpp"
#include "rules/rule_presets.hpp"

namespace {

using namespace wrenlet;

CompiledRules fifty_rules(bool with_backtracking) {
    Rules rules;
    for (const RulePreset& preset : rule_presets()) rules.edits.push_back(preset.rule);
    for (int i = 0; i < 30; ++i) {
        rules.edits.push_back(EditRule{"", i % 2 ? RuleField::artist : RuleField::title, fmt::format("Misspelt {}", i),
                                       fmt::format("Spelt {}", i), false, false, true});
    }
    for (int i = 0; i < 10; ++i) {
        rules.blocks.push_back(BlockRule{"", RuleField::artist, fmt::format("Radio {}", i), false, false, true});
    }
    const char* patterns[] = {R"(^jingle\b)", R"(/podcasts?/)", R"(\bEpisode \d+$)", R"(^Audiobook:)",
                              with_backtracking ? "(a+)+$" : R"(\(Intro\)$)"};
    for (const char* pattern : patterns) {
        rules.blocks.push_back(BlockRule{"", pattern[1] == '/' ? RuleField::page : RuleField::title, pattern, true, false, true});
    }
    auto compiled = CompiledRules::compile(std::move(rules));
    if (!compiled) throw std::runtime_error(compiled.error());
    return std::move(*compiled);
}

struct Play {
    const char* name;
    RuleSubject subject;
};

std::vector<Play> plays() {
    const std::string long_title = [] {
        std::string title;
        while (title.size() < 2000) title += "Очень длинное название ";  // about 1024 code points
        return title;
    }();
    return {
        {"ordinary", {"Кино", "Группа крови (Remastered 2011)", "Группа крови - Single", "https://music.example/album/1"}},
        {"ordinary_untouched", {"Aquarium", "Город золотой", "Radio Silence", "https://music.example/album/2"}},
        {"longest_title", {"Artist", long_title, std::nullopt, ""}},
        {"backtracking_bait", {"Artist", std::string(1000, 'a') + "b", std::nullopt, ""}},
    };
}

void apply(benchmark::State& state, bool backtracking, std::size_t which) {
    const CompiledRules rules = fifty_rules(backtracking);
    const Play play = plays()[which];
    for (auto _ : state) {
        RulesVerdict verdict = rules.apply(play.subject);
        benchmark::DoNotOptimize(verdict);
    }
    state.SetLabel(play.name);
}

}  // namespace

int main(int argc, char** argv) {
    for (const bool backtracking : {false, true}) {
        for (std::size_t i = 0; i < plays().size(); ++i) {
            benchmark::RegisterBenchmark(fmt::format("rules_50{}/{}", backtracking ? "_with_(a+)+$" : "", plays()[i].name).c_str(),
                                         [backtracking, i](benchmark::State& state) { apply(state, backtracking, i); })
                ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
