// SPDX-License-Identifier: MIT
// Cooperative cancellation, progress reporting and the log of one analysis. The
// caller owns all three; the core only reads the token and calls the
// callbacks, on the thread that runs the analysis.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

namespace velorin::core {

// Set from any thread (a button, a signal handler); the core checks it at safe
// points: between L-curve points, between search evaluations, every few solver
// iterations. Lock-free, so a signal handler may call request().
class CancellationToken {
public:
    void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
    bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
    void reset() noexcept { requested_.store(false, std::memory_order_relaxed); }

private:
    std::atomic<bool> requested_{false};
};

// One progress report: step k of total within a named stage ("L-curve",
// "offset search", "bootstrap", …). total is 0 when the number of steps is not
// known in advance (the bar stays indeterminate then).
struct Progress {
    std::string_view stage;
    std::int64_t step = 0;
    std::int64_t total = 0;
};

// Receives the analysis's progress lines, one whole line (no newline) per call.
using LogSink = std::function<void(std::string_view line)>;

// What a caller hands to an analysis; every member is optional. Without a log
// sink the analysis writes nothing.
struct RunControl {
    const CancellationToken* cancel = nullptr;
    std::function<void(const Progress&)> progress;
    LogSink log;

    bool cancel_requested() const noexcept { return cancel != nullptr && cancel->requested(); }
    void report(std::string_view stage, std::int64_t step, std::int64_t total) const {
        if (progress) progress(Progress{stage, step, total});
    }
    void log_line(std::string_view line) const {
        if (log) log(line);
    }
};

// Throws CancelledError ("Fit cancelled.") when cancellation was requested.
void throw_if_cancelled(const RunControl& control);

}  // namespace velorin::core
