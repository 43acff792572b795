// Enqueues plays with rising timestamps for ever, printing each number once its enqueue has
// returned. The durability test kills it at random moments.
#include <cstdio>
#include <cstdlib>

#include <ctime>

#include "plays/pending_store.hpp"

int main(int argc, char** argv) {
    long long i = argc > 1 ? std::atoll(argv[1]) : 0;
    // Recent plays: Last.fm's queue keeps those of the last 14 days.
    const long long start = static_cast<long long>(std::time(nullptr)) - 3600;
    for (;; ++i) {
        wrenlet::PendingScrobble play{"Artist", "Track " + std::to_string(i), std::nullopt, start + i, 200.0, start, 0};
        if (auto queued = wrenlet::default_pending_store().enqueue(std::move(play)); !queued) {
            std::fprintf(stderr, "%s\n", queued.error().c_str());
            return 2;
        }
        std::printf("%lld\n", i);
        std::fflush(stdout);
    }
}
