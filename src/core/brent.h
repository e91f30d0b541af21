// SPDX-License-Identifier: MIT
// Bounded scalar minimisation by Brent's method: golden-section steps combined
// with parabolic interpolation on a closed interval. Used by the IRF offset and
// rise-time search, whose objective rebuilds a kernel per call, so the call
// budget and the position tolerance are what bound the cost.
#pragma once

#include <functional>

namespace velorin::core {

// Outcome of one bounded minimisation.
struct BrentResult {
    double x = 0.0;   // best point found, inside [lower, upper]
    double fx = 0.0;  // objective at x (the lowest value seen)
    int calls = 0;    // number of objective calls made
};

// Minimises `objective` over the closed interval [lower, upper].
//
// - Every call is made with an argument inside [lower, upper]; the ends
//   themselves are approached only to within the tolerance, never stepped past.
// - Stops when the bracket around the best point is within `xatol` (an absolute
//   tolerance in the argument's unit, plus a round-off guard of
//   sqrt(machine epsilon)·|x|) or after `max_calls` calls, whichever comes first.
// - The result is the point with the lowest objective of all calls (the first one
//   on a tie); a NaN value never counts as lower.
// - lower == upper makes exactly one call, at that point.
// Throws velorin::InvalidValueError when lower > upper, either bound is not finite,
// xatol is negative or not finite, or max_calls < 1. Exceptions of `objective`
// pass through unchanged.
BrentResult minimize_bounded_brent(const std::function<double(double)>& objective,
                                   double lower, double upper, double xatol,
                                   int max_calls = 200);

}  // namespace velorin::core
