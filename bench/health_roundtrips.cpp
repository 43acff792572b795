// GET /health round trips against the real server on keep-alive connections, with 1, 2 and 4
// client threads. A plain timed loop, so the same program builds for Linux and for Windows and
// the two systems can be compared figure for figure.
//   bench_health_roundtrips [seconds per round, default 3]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/http_test_client.hpp"
#include "support/test_server.hpp"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    wrenlet::testing::TestServer server;
    for (const int threads : {1, 2, 4}) {
        std::atomic<bool> stop{false};
        std::atomic<long long> done{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> clients;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < threads; ++i) {
            clients.emplace_back([&] {
                wrenlet::testing::HttpTestClient client(server.port());
                long long mine = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    if (client.request("GET", "/health").status != 200) failed = true;
                    ++mine;
                }
                done += mine;
            });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
        for (auto& client : clients) client.join();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = static_cast<double>(done.load()) / elapsed;
        std::printf("threads=%d  round trips/s=%.0f  us per round trip=%.1f%s\n", threads, rate,
                    1e6 / rate * threads, failed ? "  (some answers were not 200)" : "");
    }
    return 0;
}
