// SPDX-License-Identifier: MIT
#include "common/parallel.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace velorin {
namespace {

TEST(ParallelFor, EveryTaskOnceWhateverTheThreadCount) {
    // The thread counts go from one up to more than the 37 tasks.
    for (const unsigned threads : {1u, 2u, 5u, 64u}) {
        SCOPED_TRACE(threads);
        // Each task writes only its own element, so a plain int vector needs no atomic.
        std::vector<int> runs(37, 0);
        std::atomic<std::int64_t> last_reported{0};
        parallel_for(static_cast<std::int64_t>(runs.size()), threads,
                     [&](std::int64_t i) { ++runs[static_cast<std::size_t>(i)]; },
                     [&](std::int64_t finished) {
                         // Each progress report must be larger than the last; last_reported is
                         // atomic because the callback may be called from a worker thread.
                         EXPECT_GT(finished, last_reported.load());
                         last_reported = finished;
                     });
        EXPECT_EQ(runs, std::vector<int>(37, 1));
        // The final count 37 need not be reported, but no report may exceed it.
        EXPECT_LE(last_reported.load(), 37);
    }
    // With zero tasks the body must never run.
    parallel_for(0, 4, [](std::int64_t) { FAIL() << "no task to run"; });
}

TEST(ParallelFor, TheFirstFailureStopsNewTasksAndReachesTheCaller) {
    std::atomic<int> started{0};
    try {
        parallel_for(1000, 3, [&](std::int64_t i) {
            ++started;
            // Only task 5 fails; parallel_for must rethrow this exception, with its message, in
            // the calling thread.
            if (i == 5) throw std::runtime_error("task 5 failed");
            // Slow enough that the other threads cannot finish the rest before the failure is seen.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 5 failed");
    }
    // Fewer than 1000 tasks started shows that no new tasks began once the failure was seen.
    EXPECT_LT(started.load(), 1000);
}

TEST(ThreadCount, GivenOrTheMachines) {
    EXPECT_EQ(thread_count(3), 3u);
    // Zero falls back to the machine's thread count, which is at least 1, and -1 does the same.
    EXPECT_GE(thread_count(0), 1u);
    EXPECT_EQ(thread_count(0), thread_count(-1));
}

}  // namespace
}  // namespace velorin
