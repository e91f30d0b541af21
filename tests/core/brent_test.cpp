// SPDX-License-Identifier: MIT
#include "core/brent.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"

namespace velorin::core {
namespace {

// One objective on the closed interval [lower, upper] with absolute tolerance xatol; expected_x is
// the true constrained minimiser, which the result must lie within xatol of.
struct MinimumCase {
    std::string name;
    std::function<double(double)> f;
    double lower, upper, xatol;
    double expected_x;
};

// Interior minima, a minimum at each end, an asymmetric (non-parabolic) valley
// and a kink: the result must be within the tolerance of the true minimiser and
// every call must stay inside the closed interval.
TEST(BrentTest, FindsKnownMinimaWithinToleranceAndStaysInside) {
    // The last three cases have their constrained minimum on a bound. For example, the bowl's free
    // minimum at 9 lies outside [0.01, 1.9], so the answer is the upper end, 1.9.
    const std::vector<MinimumCase> cases = {
        {"parabola", [](double x) { return (x - 2.0) * (x - 2.0) + 1.0; }, 0.0, 5.0, 1e-3, 2.0},
        {"cosine", [](double x) { return std::cos(x); }, 3.0, 4.0, 1e-5, std::numbers::pi},
        {"quartic", [](double x) { return std::pow(x + 7.25, 4); }, -50.0, 50.0, 0.5, -7.25},
        {"asymmetric", [](double x) { return std::exp(x) - 3.0 * x; }, -10.0, 10.0, 1e-4, std::log(3.0)},
        {"kink", [](double x) { return std::abs(x - 0.3); }, -1.0, 1.0, 1e-4, 0.3},
        {"increasing: lower end", [](double x) { return x; }, 1.0, 3.0, 0.01, 1.0},
        {"decreasing: upper end", [](double x) { return -2.0 * x; }, -50.0, 50.0, 0.5, 50.0},
        {"bowl beyond the upper end", [](double x) { return (x - 9.0) * (x - 9.0); }, 0.01, 1.9, 0.01, 1.9},
    };
    for (const auto& c : cases) {
        std::vector<double> args;
        // Wraps the objective so every argument the minimiser evaluates is logged. The checks
        // below then compare the reported call count and the bounds against what was actually
        // called.
        const auto recorded = [&](double x) {
            args.push_back(x);
            return c.f(x);
        };
        const BrentResult r = minimize_bounded_brent(recorded, c.lower, c.upper, c.xatol);
        EXPECT_NEAR(r.x, c.expected_x, c.xatol) << c.name;
        // fx must equal f at the reported x exactly, so it is a value the objective returned for
        // that point, not an interpolated one.
        EXPECT_DOUBLE_EQ(r.fx, c.f(r.x)) << c.name;
        EXPECT_EQ(r.calls, static_cast<int>(args.size())) << c.name;
        EXPECT_LE(r.calls, 200) << c.name;
        for (double x : args) {
            EXPECT_GE(x, c.lower) << c.name;
            EXPECT_LE(x, c.upper) << c.name;
        }
        // The reported point is the lowest of all calls.
        for (double x : args) EXPECT_LE(r.fx, c.f(x)) << c.name;
    }
}

// Every value ties at 4, so no later call may replace the first point. The search must also stop
// on its own before 200 calls.
TEST(BrentTest, FlatFunctionStopsEarlyAndReportsTheFirstPoint) {
    std::vector<double> args;
    const BrentResult r = minimize_bounded_brent(
        [&](double x) {
            args.push_back(x);
            return 4.0;
        },
        -50.0, 50.0, 0.5);
    ASSERT_FALSE(args.empty());
    EXPECT_LT(r.calls, 200);
    EXPECT_EQ(r.x, args.front());
    EXPECT_EQ(r.fx, 4.0);
}

// With zero tolerance only the budget can end the search. The x·x run checks that a budget of 5 is
// used in full, not just respected as a limit.
TEST(BrentTest, CallBudgetIsHonoured) {
    // Zero tolerance would refine for a long time: the budget ends it.
    for (int budget : {1, 2, 5, 200}) {
        int calls = 0;
        const BrentResult r = minimize_bounded_brent(
            [&](double x) {
                ++calls;
                return std::sin(3.0 * x) + 0.1 * x * x;
            },
            -10.0, 10.0, 0.0, budget);
        EXPECT_EQ(calls, r.calls);
        EXPECT_LE(r.calls, budget);
    }
    int calls = 0;
    minimize_bounded_brent([&](double x) { ++calls; return x * x; }, -1.0, 1.0, 0.0, 5);
    EXPECT_EQ(calls, 5);
}

// lower == upper leaves one possible point, so the objective is called once, at 1.5, giving 1.5² =
// 2.25.
TEST(BrentTest, DegenerateIntervalCallsOnce) {
    std::vector<double> args;
    const BrentResult r = minimize_bounded_brent(
        [&](double x) {
            args.push_back(x);
            return x * x;
        },
        1.5, 1.5, 0.01);
    EXPECT_EQ(args, std::vector<double>{1.5});
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.x, 1.5);
    EXPECT_EQ(r.fx, 2.25);
}

// A NaN value must never be taken as the best so far. The search has to cross the NaN half and the
// wall and land within 0.01 of 3.
TEST(BrentTest, NaNNeverWinsAndLargePenaltiesAreAvoided) {
    // Left half unusable (NaN), a 1e30 wall on the far right: the search still
    // finds the valley in between.
    const auto f = [](double x) {
        if (x < 0.0) return std::nan("");
        if (x > 8.0) return 1e30;
        return (x - 3.0) * (x - 3.0);
    };
    const BrentResult r = minimize_bounded_brent(f, -10.0, 10.0, 0.01);
    EXPECT_NEAR(r.x, 3.0, 0.01);
    EXPECT_FALSE(std::isnan(r.fx));
}

// A reversed interval, an infinite bound, a negative tolerance and a zero budget are all refused
// with InvalidValueError. An exception thrown by the objective passes through with its own type.
TEST(BrentTest, BadArgumentsAndObjectiveErrors) {
    const auto f = [](double x) { return x * x; };
    EXPECT_THROW(minimize_bounded_brent(f, 2.0, 1.0, 0.1), InvalidValueError);
    EXPECT_THROW(minimize_bounded_brent(f, 0.0, INFINITY, 0.1), InvalidValueError);
    EXPECT_THROW(minimize_bounded_brent(f, 0.0, 1.0, -0.1), InvalidValueError);
    EXPECT_THROW(minimize_bounded_brent(f, 0.0, 1.0, 0.1, 0), InvalidValueError);
    EXPECT_THROW(minimize_bounded_brent([](double) -> double { throw std::logic_error("boom"); }, 0.0, 1.0, 0.1),
                 std::logic_error);
}

}  // namespace
}  // namespace velorin::core
