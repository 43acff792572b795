// Latency of a repeated POST /track (the same play reported again) on a keep-alive connection,
// against the real server: body reading, presence update, log lines, tracker compare.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "support/http_test_client.hpp"
#include "support/test_server.hpp"

namespace {

void BM_RepeatTrackEvent(benchmark::State& state) {
    // The server logs three lines per event; keep them out of the figures' output.
    std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    wrenlet::testing::TestServer server;
    wrenlet::testing::HttpTestClient client(server.port());
    const std::string body =
        R"({"schema_version":1,"client_name":"ext","event_type":"progress","artist":"Artist","track":"Track",)"
        R"("album":"Album","started_at":1700000000,"duration":215.0,"page_url":"https://music.example/track/1"})";
    const wrenlet::testing::Headers headers{{"Content-Type", "application/json"}};
    client.request("POST", "/track", body, headers);  // the first report starts the play
    for (auto _ : state) {
        auto reply = client.request("POST", "/track", body, headers);
        if (reply.body.find("\"new_track\":false") == std::string::npos) state.SkipWithError("not a repeat");
    }
}
BENCHMARK(BM_RepeatTrackEvent)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
