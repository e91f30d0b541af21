// SPDX-License-Identifier: MIT
// Runs velorin-cli's entry point in the test's own process, with its standard
// output and error captured at the file descriptors (so that nothing written
// by any layer escapes into the test log).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "core/decay_simulation.h"

namespace velorin::test {

struct CliOutcome {
    int status = 0;
    std::string out;
    std::string err;
};

// `args` are what follows the program name.
inline CliOutcome run_cli(std::vector<std::string> args) {
    args.insert(args.begin(), "velorin-cli");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = cli::run(static_cast<int>(argv.size()), argv.data());
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {status, std::move(out), std::move(err)};
}

// The last line of `text`, trailing line breaks left out: where a message
// gives its reason.
inline std::string last_line(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// The record the command-line tests fit: 600 bins of 0.128 ns, lifetimes 1 and
// 8 ns, the IRF peaking at raw bin 50, a background of 1 count per bin.
inline core::SimulatedRecord cli_record() {
    core::DecaySimulationSettings s;
    s.bins = 600;
    s.irf_position_ns = 6.4;
    s.lifetimes_ns = {1.0, 8.0};
    s.fractions = {0.5, 0.5};
    s.peak_counts = 3000.0;
    s.background = 1.0;
    return core::simulate_decay(s);
}

}  // namespace velorin::test
