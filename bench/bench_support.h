// SPDX-License-Identifier: MIT
// What the bench programs share: a run in a forked child (so its peak resident
// memory is that case's alone), CPU and wall clocks, medians, argument lists and
// flushed output.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/format.h"

namespace velorin::bench {

// User + system seconds of this process so far.
inline double cpu_seconds_now() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Wall and CPU seconds of `work`.
inline std::pair<double, double> timed(const std::function<void()>& work) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds_now();
    work();
    return {seconds_since(t0), cpu_seconds_now() - c0};
}

struct Sample {
    double seconds = 0.0;
    double cpu_seconds = 0.0;
    long peak_rss_kb = 0;
    bool ok = false;
    std::string error;
};

// Runs `work` in a child with standard output discarded; `work` returns the
// wall and CPU seconds of the part it times. Peak RSS is the child's (wait4).
inline Sample run_in_child(const std::function<std::pair<double, double>()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return {0.0, 0.0, 0, false, std::strerror(errno)};
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return {0.0, 0.0, 0, false, std::strerror(errno)};
    if (pid == 0) {
        close(fds[0]);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
        std::string reply;
        try {
            const auto [wall, cpu] = work();
            reply = "ok " + velorin::repr(wall) + " " + velorin::repr(cpu);
        } catch (const std::exception& e) {
            reply = std::string("error ") + e.what();
        }
        const ssize_t written = write(fds[1], reply.data(), reply.size());
        close(fds[1]);
        _exit(written == static_cast<ssize_t>(reply.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string reply;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    Sample s;
    s.peak_rss_kb = usage.ru_maxrss;
    if (reply.rfind("ok ", 0) == 0) {
        s.ok = true;
        char* end = nullptr;
        s.seconds = std::strtod(reply.c_str() + 3, &end);
        s.cpu_seconds = std::strtod(end, nullptr);
    } else {
        s.error = reply.empty() ? "child failed" : reply;
    }
    return s;
}

// Standard output to /dev/null for a scope (the core's log during a phase table).
class SilentStdout {
public:
    SilentStdout() : devnull_(open("/dev/null", O_WRONLY)), saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        if (devnull_ >= 0) dup2(devnull_, STDOUT_FILENO);
    }
    ~SilentStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) dup2(saved_, STDOUT_FILENO);
        if (saved_ >= 0) close(saved_);
        if (devnull_ >= 0) close(devnull_);
    }
    SilentStdout(const SilentStdout&) = delete;
    SilentStdout& operator=(const SilentStdout&) = delete;

private:
    int devnull_;
    int saved_;
};

// Wall and CPU seconds of consecutive steps in this process: each lap() closes
// the step begun by the previous lap() (or by construction, or by restart()).
class PhaseTable {
public:
    PhaseTable() { restart(); }

    // The next step begins here: what ran since the last lap is not timed.
    void restart() {
        wall0_ = std::chrono::steady_clock::now();
        cpu0_ = cpu_seconds_now();
    }

    // Closes the current step; `repeats`: how many times it ran (the row is one run).
    void lap(const std::string& name, int repeats = 1) {
        rows_.push_back({name, seconds_since(wall0_) / repeats, (cpu_seconds_now() - cpu0_) / repeats});
        restart();
    }

    void print_rows() const;

private:
    struct Row {
        std::string name;
        double wall;
        double cpu;
    };
    std::vector<Row> rows_;
    std::chrono::steady_clock::time_point wall0_;
    double cpu0_ = 0.0;
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// "a,b,c" → {"a", "b", "c"}.
inline std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

inline void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

inline void PhaseTable::print_rows() const {
    print(velorin::format("  {:<60} {:>9} {:>9}", "phase", "wall s", "CPU s"));
    for (const Row& r : rows_) print(velorin::format("  {:<60} {:>9.4f} {:>9.4f}", r.name, r.wall, r.cpu));
}

}  // namespace velorin::bench
