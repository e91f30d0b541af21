// SPDX-License-Identifier: MIT
// Collects the log lines an analysis writes to the sink of its RunControl.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_control.h"

namespace velorin::test {

class LogCapture {
public:
    LogCapture() {
        control_.log = [this](std::string_view line) { (text_ += line) += '\n'; };
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // A control whose log comes here; cancellation and progress may be set on it.
    core::RunControl& control() { return control_; }

    const std::string& text() const { return text_; }
    // The text split at line feeds (a line holding "\n" counts as several).
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    core::RunControl control_;
    std::string text_;
};

}  // namespace velorin::test
