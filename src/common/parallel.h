// SPDX-License-Identifier: MIT
// Runs independent tasks on a few threads. Each task writes only its own
// slot of the caller's output, so the result is the same whatever the thread
// count; the order in which tasks run is not fixed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velorin {

// The thread count `requested` asks for: itself when ≥ 1, else the machine's
// hardware threads (at least 1).
inline unsigned thread_count(std::int64_t requested) {
    if (requested >= 1) return static_cast<unsigned>(std::min<std::int64_t>(requested, 1024));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Calls task(i) once for every i in [0, n) on up to `threads` threads, the
// calling thread among them, and returns when all have ended. After the first
// task that throws, no new task starts; that exception is rethrown here.
// `on_caller_done` (optional) runs on the calling thread after each task it
// ran, with the number of tasks finished so far on any thread (for progress
// reports, which belong to the calling thread).
inline void parallel_for(std::int64_t n, unsigned threads, const std::function<void(std::int64_t)>& task,
                         const std::function<void(std::int64_t)>& on_caller_done = {}) {
    std::atomic<std::int64_t> next{0};
    std::atomic<std::int64_t> done{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    const auto work = [&](bool caller) {
        for (;;) {
            if (failed.load()) return;
            const std::int64_t i = next.fetch_add(1);
            if (i >= n) return;
            try {
                task(i);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
                failed.store(true);
                return;
            }
            const std::int64_t finished = done.fetch_add(1) + 1;
            if (caller && on_caller_done) on_caller_done(finished);
        }
    };
    const std::int64_t helpers = std::min<std::int64_t>(static_cast<std::int64_t>(threads), n) - 1;
    {
        std::vector<std::jthread> pool;
        for (std::int64_t t = 0; t < helpers; ++t) pool.emplace_back([&] { work(false); });
        work(true);
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace velorin
