// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/bootstrap.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "laplace_fit_backend/fit_runner.h"
#include "support/small_fit.h"

namespace velorin::backend {
namespace {

TEST(Bootstrap, PercentilesInterpolateBetweenOrderStatistics) {
    EXPECT_DOUBLE_EQ(percentile({4, 1, 3, 2, 5}, 0.5), 3.0);
    EXPECT_DOUBLE_EQ(percentile({1, 2}, 0.16), 1.16);
    EXPECT_DOUBLE_EQ(percentile({1, NAN, 2}, 0.84), 1.84);
    EXPECT_TRUE(std::isnan(percentile({NAN}, 0.5)));
    EXPECT_DOUBLE_EQ(percentile({7}, 0.84), 7.0);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The same seed gives the same bits, another seed other numbers, for every method.
TEST(Bootstrap, SeededAndReproducible) {
    const auto& rec = test::small_record();
    for (const char* method : {"poisson_wls", "unweighted_nnls", "poisson_mle"}) {
        SCOPED_TRACE(method);
        const FitResult base = run_fit(rec.decay, rec.irf, test::small_fit_config(method), "decay.phu", "irf.phu");
        BootstrapSettings s;
        s.samples = 12;
        s.seed = 7;
        const BootstrapResult a = run_bootstrap(base, s);
        const BootstrapResult b = run_bootstrap(base, s);
        EXPECT_TRUE(same_bits(a.photon_fraction_p16, b.photon_fraction_p16));
        EXPECT_TRUE(same_bits(a.photon_fraction_p84, b.photon_fraction_p84));
        ASSERT_EQ(a.populations.size(), b.populations.size());
        ASSERT_FALSE(a.populations.empty());
        EXPECT_EQ(std::memcmp(&a.populations[0], &b.populations[0], sizeof(PopulationIntervals)), 0);
        s.seed = 8;
        EXPECT_FALSE(same_bits(a.photon_fraction_p84, run_bootstrap(base, s).photon_fraction_p84));
        EXPECT_TRUE(same_bits(a.photon_fraction_low68, b.photon_fraction_low68));
        EXPECT_TRUE(same_bits(a.photon_fraction_high68, b.photon_fraction_high68));
        ASSERT_EQ(a.photon_fraction_low68.size(), base.photon_fractions.size());
        for (std::size_t j = 0; j < a.photon_fraction_p16.size(); ++j) {
            EXPECT_LE(a.photon_fraction_p16[j], a.photon_fraction_p84[j]);
            // The band is placed on the fit, so it holds the fit at every grid
            // point, with the samples' spread unless clamped at 0.
            const double fit = base.photon_fractions[j];
            EXPECT_LE(a.photon_fraction_low68[j], fit);
            EXPECT_GE(a.photon_fraction_high68[j], fit);
            if (a.photon_fraction_low68[j] > 0.0) {
                EXPECT_NEAR(a.photon_fraction_high68[j] - a.photon_fraction_low68[j],
                            a.photon_fraction_p84[j] - a.photon_fraction_p16[j], 1e-12);
            }
        }
        // Each population's interval is placed on its own fitted value.
        const PopulationAnalysis pops = analyse_populations(base);
        for (std::size_t p = 0; p < pops.populations.size(); ++p) {
            const PopulationIntervals& iv = a.populations[p];
            EXPECT_LE(iv.tau_geometric_ns.low, pops.populations[p].tau_geometric_ns);
            EXPECT_GE(iv.tau_geometric_ns.high, pops.populations[p].tau_geometric_ns);
            EXPECT_LE(iv.photon_fraction.low, pops.populations[p].photon_fraction);
            EXPECT_GE(iv.photon_fraction.high, pops.populations[p].photon_fraction);
            EXPECT_LE(iv.photon_fraction.high, 1.0);
        }
    }
}

TEST(Bootstrap, RefusesFewerThanTwoSamplesAndStopsWhenCancelled) {
    const auto& rec = test::small_record();
    const FitResult base = run_fit(rec.decay, rec.irf, test::small_fit_config(), "decay.phu", "irf.phu");
    BootstrapSettings s;
    s.samples = 1;
    EXPECT_THROW(run_bootstrap(base, s), InvalidValueError);

    s.samples = 40;
    for (const unsigned threads : {1u, 2u}) {
        s.threads = threads;
        core::CancellationToken token;
        core::RunControl control;
        control.cancel = &token;
        std::int64_t last = 0;
        std::int64_t requested_at = 0;
        control.progress = [&](const core::Progress& p) {
            EXPECT_EQ(p.stage, "bootstrap");
            EXPECT_EQ(p.total, 40);
            EXPECT_GT(p.step, last) << threads << " threads";
            last = p.step;
            if (p.step >= 5 && requested_at == 0) {
                requested_at = p.step;
                token.request();
            }
        };
        bool cancelled = false;
        try {
            run_bootstrap(base, s, control);
        } catch (const CancelledError&) {
            cancelled = true;
        }
        if (threads == 1) {
            // Stopped right after the report that asked for it.
            EXPECT_TRUE(cancelled);
            EXPECT_EQ(requested_at, 5);
            EXPECT_EQ(last, 5);
        } else {
            // Progress comes from the calling thread only, counting the samples
            // finished on any thread: its first report at or after 5 may come
            // when every sample left has started, and then the run completes.
            EXPECT_GE(requested_at, 5);
            EXPECT_EQ(last, cancelled ? requested_at : 40);
        }
    }
}

}  // namespace
}  // namespace velorin::backend
