#include <gtest/gtest.h>

#include <stdexcept>

#include "support/run_sync.hpp"
#include "util/offload.hpp"
#include "util/work_pool.hpp"

namespace wrenlet {
namespace {

using testing::run_sync;

// Whatever a job on a pool thread throws comes back to the waiter; the thread and the process
// go on.
TEST(BlockingWork, AThrowingJobIsAFailureAndThePoolGoesOn) {
    auto thrown = run_sync(offload([]() -> Result<int> { throw std::runtime_error("disk on fire"); }));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "blocking work failed: disk on fire");
    EXPECT_EQ(*run_sync(offload([]() -> Result<int> { return 7; })), 7);

    WorkPool pool(1, 4);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto nothing = run_sync(pool.run<int>([]() -> int { throw std::bad_alloc(); }, deadline));
    EXPECT_FALSE(nothing);
    EXPECT_EQ(run_sync(pool.run<int>([] { return 3; }, deadline)), 3);
}

}  // namespace
}  // namespace wrenlet
