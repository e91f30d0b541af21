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

}  // namespace velorin::test
