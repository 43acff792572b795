// What one play report costs the stores, and one page of the window's plays, with 10, 1,000 and
// 50,000 plays already in the queue and the history: the enqueue, the history's "started" and
// "waiting", each committed to the disk; then the newest 100 plays read back.
#include <benchmark/benchmark.h>

#include "plays/pending_store.hpp"
#include "plays/play_history.hpp"
#include "support/temp_env.hpp"
#include "util/file_ops.hpp"

namespace {

using namespace wrenlet;

struct Filled {
    testing::TempDir temp;
    testing::ScopedEnv env;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<PendingStore> store;
    std::unique_ptr<PlayHistory> history;

    explicit Filled(std::int64_t plays) {
        env.set_app_folders(temp.path());
        env.set("XDG_CONFIG_HOME", fs::path_to_utf8(temp.path()));
        store = std::make_unique<PendingStore>(clock);
        history = std::make_unique<PlayHistory>(program_database(clock));
        const std::int64_t start = clock->unix_seconds() - plays * 10;
        std::vector<PendingScrobble> queued;
        for (std::int64_t i = 0; i < plays; ++i) {
            queued.push_back({"Artist " + std::to_string(i % 500), "Track " + std::to_string(i), "Album", start + i, 215.0,
                              start, 0});
        }
        (void)store->save(queued);
        auto database = program_database(clock)();
        (void)(*database)->in_transaction([&]() -> Result<void> {
            for (const auto& play : queued) {
                (void)(*database)->history_started(play, std::nullopt);
                (void)(*database)->history_fate("Last.fm", play, TargetFate{PlayFate::waiting, start, "", 0, std::nullopt});
            }
            return {};
        });
        history->load();
    }
};

void BM_PlayReport(benchmark::State& state) {
    Filled filled(state.range(0));
    std::int64_t next = filled.clock->unix_seconds();
    for (auto _ : state) {
        const PendingScrobble play{"New artist", "New track " + std::to_string(next), std::nullopt, next, 180.0, next, 0};
        ++next;
        filled.history->started(play, std::nullopt);
        if (auto queued = filled.store->enqueue(play); !queued) state.SkipWithError(queued.error().c_str());
        filled.history->set_fate("Last.fm", play, PlayFate::waiting);
        filled.history->wait_saved();
    }
}
BENCHMARK(BM_PlayReport)->Arg(10)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlaysPage(benchmark::State& state) {
    Filled filled(state.range(0));
    for (auto _ : state) {
        auto page = filled.history->page(std::nullopt, 100);
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_PlaysPage)->Arg(10)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
