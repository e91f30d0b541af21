// SPDX-License-Identifier: MIT
// exp, log and their base-10 forms computed by this program's own code, so
// that a result's bits never depend on the processor. The C library picks
// among several builds of exp, log and pow at load time (with and without
// fused multiply-add), and their last bits differ on some arguments; these
// functions are one build, compiled without contraction, on every machine.
// Accuracy: below one unit in the last place.
#pragma once

namespace velorin::fixed_math {

double exp(double x);
double log(double x);
double log10(double x);
// 10^x.
double exp10(double x);

// sin, cos (radians; below one ulp) and atan2 (radians in [−π, π], within
// two ulps, the C library's rules for zeros, infinities and NaN). The argument reduction of sin and cos is exact
// for |x| < 2^20·π/2, far beyond any phase this program forms; larger
// arguments are reduced by the rounded 2π (std::remainder, exact itself), so
// they stay reproducible but lose accuracy.
double sin(double x);
double cos(double x);
double atan2(double y, double x);

}  // namespace velorin::fixed_math
