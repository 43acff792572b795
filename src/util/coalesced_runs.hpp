#pragma once

#include <atomic>
#include <cstddef>

namespace wrenlet {

// One runner at a time for a job that many events ask for: a request made while the job runs
// is served by one more run after it, however many such requests came. Thread-safe.
class CoalescedRuns {
  public:
    // Counts a request; true when no runner is active and the caller must start one.
    bool request() { return requests_.fetch_add(1) == 0; }
    // For the runner, before a run: the requests that run will serve.
    std::size_t begin_run() const { return requests_.load(); }
    // For the runner, after a run that served `served` requests: true when more came meanwhile
    // and it must run again, false when it is done (the next request starts a new runner).
    bool end_run(std::size_t served) { return requests_.fetch_sub(served) != served; }

  private:
    std::atomic<std::size_t> requests_{0};
};

}  // namespace wrenlet
