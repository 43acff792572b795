// GET /health round trips against the real server on keep-alive connections.
#include <benchmark/benchmark.h>

#include "support/http_test_client.hpp"
#include "support/test_server.hpp"

namespace {

void BM_HealthRoundTrip(benchmark::State& state) {
    static wrenlet::testing::TestServer server;
    wrenlet::testing::HttpTestClient client(server.port());
    for (auto _ : state) {
        auto reply = client.request("GET", "/health");
        benchmark::DoNotOptimize(reply.body.data());
        if (reply.status != 200) state.SkipWithError("health did not answer 200");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthRoundTrip)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
