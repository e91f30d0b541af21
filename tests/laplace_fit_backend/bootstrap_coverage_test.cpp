// SPDX-License-Identifier: MIT
// Coverage of the bootstrap's 68 % lifetime interval against the simulator's
// truth, over replicate simulations of one record.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "core/decay_simulation.h"
#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/populations.h"

namespace velorin::backend {
namespace {

constexpr double kTrueTauNs = 4.0;

// The regime where a photon-noise interval can hold the truth: the fit's model
// is the simulator's (no rise time, IRF offset 0, no background, fine bins
// against the 0.2 ns IRF) and the method is unbiased there (poisson_mle at a
// small λ: fits 3.993 ± 0.038 ns at a peak of 100 counts, 3.999 ± 0.029 ns at
// 300). No interval from photon noise can hold a truth the fit misses by more
// than its noise, as poisson_wls (−1 to −6 % at these counts) and
// unweighted_nnls (+1 %) do here.
core::DecaySimulationSettings replicate(std::uint64_t seed, double peak_counts) {
    core::DecaySimulationSettings s;
    s.lifetimes_ns = {kTrueTauNs};
    s.fractions = {1.0};
    s.bin_width_ns = 0.05;
    s.bins = 1024;
    s.irf_position_ns = 7.5;  // bin 150, past the background windows
    s.peak_counts = peak_counts;
    s.background = 0.0;
    s.seed = seed;
    return s;
}

FitConfig coverage_config(const std::string& method) {
    FitConfig c;
    c.fit_method = method;
    c.dt = 0.05;
    c.start_data = 50;
    c.maxtime = 1024 * 0.05;
    c.offset_irf = 0.0;
    c.include_rise_time = false;
    c.M = 100;
    c.k_min = 0.01;
    c.k_max = 20.0;
    c.n_lambda_test = 1;
    c.lambda_start = 0.3;
    return c;
}

struct Coverage {
    int inside = 0;
    int replicates = 0;
};

// The population holding the most photons is the lifetime's; its geometric-mean
// interval is the one reported as "lifetime 68 %".
Coverage measure_coverage(const std::string& method, double peak_counts, int replicates, std::int64_t samples) {
    Coverage out;
    for (int r = 0; r < replicates; ++r) {
        const core::SimulatedRecord rec = core::simulate_decay(replicate(1000 + r, peak_counts));
        const FitResult base = run_fit(rec.decay, rec.irf, coverage_config(method), "decay.phu", "irf.phu");
        const PopulationAnalysis pops = analyse_populations(base);
        BootstrapSettings bs;
        bs.samples = samples;
        bs.seed = 1 + static_cast<std::uint64_t>(r);
        const BootstrapResult boot = run_bootstrap(base, bs);
        std::size_t main = 0;
        for (std::size_t p = 0; p < pops.populations.size(); ++p)
            if (pops.populations[p].photon_fraction > pops.populations[main].photon_fraction) main = p;
        if (pops.populations.empty()) continue;
        const Interval iv = boot.populations[main].tau_geometric_ns;
        out.inside += iv.low <= kTrueTauNs && kTrueTauNs <= iv.high;
        ++out.replicates;
    }
    return out;
}

// 30 replicates per count level at a nominal 68 %: the count inside is
// Binomial(30, 0.68), standard deviation 2.6, so 15..26 is about ±2σ. The
// samples' own 16th–84th percentile, which sits off the fit, held the truth in
// only 12 of these 30 at a peak of 300 and fails; an interval shrunk to one
// fit's noise or widened to exclude nothing leaves the range too. Measured with these
// seeds: 23 of 30 at 100 counts, 20 of 30 at 300.
TEST(BootstrapCoverage, TrueLifetimeInsideAboutTwoThirdsOfIntervals) {
    for (const double peak : {100.0, 300.0}) {
        SCOPED_TRACE(peak);
        const Coverage c = measure_coverage("poisson_mle", peak, 30, 40);
        ASSERT_EQ(c.replicates, 30);
        EXPECT_GE(c.inside, 15);
        EXPECT_LE(c.inside, 26);
    }
}

}  // namespace
}  // namespace velorin::backend
