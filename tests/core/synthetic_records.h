// SPDX-License-Identifier: MIT
// The search, L-curve and analysis tests' view of the small synthetic records
// (support/simulated_decays.h): the core's settings for such a record, log
// capture and a log-line matcher.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "core/core_settings.h"
#include "support/simulated_decays.h"
#include "support/log_capture.h"

namespace velorin::core::testing {

using test::poisson_sample;
using test::LogCapture;
using test::synthetic_decay_mean;
using test::synthetic_irf;
using test::SyntheticShape;

// Window, grid and solver settings for a synthetic record: fit window
// [start, bins), rates spanning 0.05 … 50 ns.
inline CoreSettings small_setup(const SyntheticShape& s, int start_data = 20, int M = 40) {
    CoreSettings p;
    p.dt = s.dt;
    p.start_data = start_data;
    p.stop_data = s.bins;
    p.maxtime = s.bins * s.dt;
    p.background_start_bin = 0;
    p.background_stop_bin = 20;
    p.irf_background_start_bin = 0;
    p.irf_background_stop_bin = 20;
    p.k_min = 1.0 / 50.0;
    p.k_max = 1.0 / 0.05;
    p.M = M;
    p.offset_irf = 0.0;
    p.include_rise_time = false;
    p.n_lambda_test = 1;
    p.lambda_start = 0.01;
    return p;
}

// Matches a log line against a pattern: literal text with number placeholders,
// each allowing leading spaces and a sign:
//   {n}    any number (digits, optional fraction and exponent, or nan/inf)
//   {d}    an integer
//   {.Nf}  fixed notation with exactly N decimals
//   {.Ne}  exponent notation with N decimals (1.234e-05)
// The text of every placeholder (without leading spaces) is appended to
// `captures` when given. (A hand-made matcher: std::regex draws false
// -Wmaybe-uninitialized warnings from GCC 12 in the sanitizer build.)
inline bool match_line(const std::string& line, const std::string& pattern,
                       std::vector<std::string>* captures = nullptr) {
    const auto digits = [&](std::size_t& pos) {
        const std::size_t start = pos;
        while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
        return pos - start;
    };
    std::size_t at = 0;
    std::size_t pi = 0;
    while (pi < pattern.size()) {
        if (pattern[pi] != '{') {
            if (at >= line.size() || line[at] != pattern[pi]) return false;
            ++at;
            ++pi;
            continue;
        }
        const std::size_t close = pattern.find('}', pi);
        const std::string shape = pattern.substr(pi + 1, close - pi - 1);
        pi = close + 1;
        while (at < line.size() && line[at] == ' ') ++at;
        const std::size_t start = at;
        if (at < line.size() && (line[at] == '+' || line[at] == '-')) ++at;
        if (line.compare(at, 3, "nan") == 0 || line.compare(at, 3, "inf") == 0) {
            if (shape != "n") return false;
            at += 3;
        } else if (shape == "d") {
            if (digits(at) == 0) return false;
        } else {
            const std::size_t int_digits = digits(at);
            std::size_t frac_digits = 0;
            bool has_point = false;
            if (at < line.size() && line[at] == '.') {
                has_point = true;
                ++at;
                frac_digits = digits(at);
            }
            if (int_digits + frac_digits == 0) return false;
            bool has_exp = false;
            if (at + 1 < line.size() && line[at] == 'e' && (line[at + 1] == '+' || line[at + 1] == '-')) {
                has_exp = true;
                at += 2;
                if (digits(at) == 0) return false;
            }
            if (shape.size() == 3 && shape[0] == '.') {
                const std::size_t want = static_cast<std::size_t>(shape[1] - '0');
                if (!has_point || frac_digits != want || int_digits == 0) return false;
                if ((shape[2] == 'e') != has_exp) return false;
            } else if (shape != "n") {
                return false;
            }
        }
        if (captures != nullptr) captures->push_back(line.substr(start, at - start));
    }
    return at == line.size();
}

// Compares a log with expected lines; an expected line holding a placeholder is
// matched by match_line, any other exactly.
inline void expect_log_lines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    const std::size_t n = std::min(actual.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& e = expected[i];
        if (e.find('{') != std::string::npos) {
            EXPECT_TRUE(match_line(actual[i], e)) << "line " << i << ": \"" << actual[i] << "\" does not match \"" << e << "\"";
        } else {
            EXPECT_EQ(actual[i], e) << "line " << i;
        }
    }
    EXPECT_EQ(actual.size(), expected.size());
}

}  // namespace velorin::core::testing
