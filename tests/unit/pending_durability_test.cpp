// A process that is killed at any moment while enqueuing never leaves a broken store behind,
// and never loses a play whose enqueue had returned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

#include "plays/pending_store.hpp"
#include "support/temp_env.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

struct WriterRun {
    // Play numbers the child printed, in order; these must be found in the store afterwards.
    std::vector<long long> acknowledged;
    int status = 0;
};

// Starts the writer at play number `first`, kills it after the given time and then collects what
// it printed. The output waits in the pipe, which outlives the child.
WriterRun run_child_and_kill(long long first, std::chrono::milliseconds after) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        const std::string start = std::to_string(first);
        ::execl(WRENLET_ENQUEUE_CHILD, WRENLET_ENQUEUE_CHILD, start.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::this_thread::sleep_for(after);
    ::kill(pid, SIGKILL);
    WriterRun run;
    ::waitpid(pid, &run.status, 0);
    std::string text;
    char buffer[4096];
    // Reading ends only when no write end is open, which is why the parent closed its own copy and
    // the child is dead by now.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Takes complete lines only: if the kill cut "123" down to "12", the missing newline keeps the
    // wrong number out.
    for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
        run.acknowledged.push_back(std::stoll(text.substr(pos, end - pos)));
    }
    return run;
}

TEST(PendingDurability, KilledWritersLeaveAReadableStoreWithEveryAcknowledgedPlay) {
    testing::TempDir temp;
    testing::ScopedEnv env;
    env.set_app_folders(temp.path());
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_ms(3, 60);
    long long next = 0;
    for (int round = 0; round < 30; ++round) {
        const WriterRun run = run_child_and_kill(next, std::chrono::milliseconds(delay_ms(random)));
        ASSERT_TRUE(WIFSIGNALED(run.status)) << "the writer stopped by itself in round " << round;

        PendingStore reader;
        auto plays = reader.load();
        ASSERT_TRUE(plays) << plays.error();
        for (const auto& name : fs::list_directory(temp.path() / "wrenlet_popup")) {
            ASSERT_EQ(name.find(".corrupt."), std::string::npos) << "round " << round;
        }
        std::set<std::string> stored;
        for (const auto& p : *plays) stored.insert(p.track);
        // Every play whose enqueue returned, however many: none is dropped for room.
        for (const long long i : run.acknowledged) {
            ASSERT_TRUE(stored.contains("Track " + std::to_string(i))) << "play " << i << " lost in round " << round;
        }
        // The unacknowledged play being written at the kill may or may not be there; go past it.
        next = (run.acknowledged.empty() ? next : run.acknowledged.back()) + 2;
    }
}

}  // namespace
}  // namespace wrenlet
