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

}  // namespace velorin::fixed_math
