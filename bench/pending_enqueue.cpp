// One enqueue on a store that already holds 500 plays: load, de-duplicate, sort, cap, save.
#include <benchmark/benchmark.h>

#include "plays/pending_store.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace wrenlet;

// The same store without forcing data to the disk, to show what the flush costs.
class NoSyncOps : public PendingFileOps {
public:
    Result<void> sync(fs::WritableFile&) override { return {}; }
    void sync_directory(const std::filesystem::path&) override {}
};

void enqueue_on_full_store(benchmark::State& state, std::shared_ptr<PendingFileOps> ops) {
    testing::TempDir temp;
    testing::ScopedEnv env;
    env.set("APPDATA", temp.path().string());
    PendingStore store(std::move(ops));
    std::vector<PendingScrobble> plays;
    for (int i = 0; i < 500; ++i) {
        plays.push_back({"Artist " + std::to_string(i), "Track " + std::to_string(i), "Album", 1'700'000'000 + i, 215.0,
                         1'700'000'000, 0});
    }
    if (!store.save(plays)) state.SkipWithError("cannot prepare the store");
    std::int64_t next = 1'800'000'000;
    for (auto _ : state) {
        auto queued = store.enqueue({"New artist", "New track", std::nullopt, next++, 180.0, next, 0});
        if (!queued) state.SkipWithError(queued.error().c_str());
    }
}

void BM_EnqueueOn500_Synced(benchmark::State& state) {
    enqueue_on_full_store(state, std::make_shared<PendingFileOps>());
}
void BM_EnqueueOn500_NoSync(benchmark::State& state) { enqueue_on_full_store(state, std::make_shared<NoSyncOps>()); }

BENCHMARK(BM_EnqueueOn500_Synced)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnqueueOn500_NoSync)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
