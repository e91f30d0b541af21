// SPDX-License-Identifier: MIT
// Coverage of the bootstrap's 68 % lifetime interval against the simulator's
// truth, over replicate simulations of one record.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "support/bootstrap_replicates.h"

namespace velorin::backend {
namespace {

// The method must also be unbiased in that regime, as poisson_mle is at a small
// λ (fits 3.993 ± 0.038 ns at a peak of 100 counts, 3.999 ± 0.029 ns at 300).
// No interval from photon noise can hold a truth the fit misses by more than
// its noise, as poisson_wls (−1 to −6 % at these counts) and unweighted_nnls
// (+1 %) do here.
int inside_of(const std::string& method, double peak_counts, int replicates) {
    int inside = 0;
    for (int r = 0; r < replicates; ++r) {
        const test::ReplicateOutcome o = test::bootstrap_replicate(method, peak_counts, 0.3, r, 40);
        EXPECT_TRUE(o.has_population) << "replicate " << r;
        inside += o.interval.low <= test::kReplicateTauNs && test::kReplicateTauNs <= o.interval.high;
    }
    return inside;
}

// 30 replicates per count level at a nominal 68 %: the count inside is
// Binomial(30, 0.68), standard deviation 2.6, so 15..26 is about ±2σ. The
// samples' own 16th–84th percentile, which sits off the fit, held the truth in
// only 14 of these 30 at a peak of 300 and fails; an interval shrunk to one
// fit's noise or widened to exclude nothing leaves the range too. Measured
// with these seeds: 23 of 30 at 100 counts, 20 of 30 at 300.
TEST(BootstrapCoverage, TrueLifetimeInsideAboutTwoThirdsOfIntervals) {
    for (const double peak : {100.0, 300.0}) {
        SCOPED_TRACE(peak);
        const int inside = inside_of("poisson_mle", peak, 30);
        EXPECT_GE(inside, 15);
        EXPECT_LE(inside, 26);
    }
}

}  // namespace
}  // namespace velorin::backend
