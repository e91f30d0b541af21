// SPDX-License-Identifier: MIT
// The fit's own doubts: each warning on a simulated record set up with that
// one fault, none on the record set up right, and the regions' deviances
// adding up to the whole window's.
#include "laplace_fit_backend/fit_quality.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/decay_simulation.h"
#include "laplace_fit_backend/fit_runner.h"

namespace velorin::backend {
namespace {

struct Record {
    std::vector<double> decay;
    std::vector<double> irf;
};

// 4 ns, 2048 bins of 32 ps, the pulse at 12 ns (bin 375), no background: a
// measured IRF's background, subtracted and clipped at zero, leaves a floor
// under the kernel that no offset mends.
const Record& record() {
    static const Record r = [] {
        core::DecaySimulationSettings s;
        s.lifetimes_ns = {4.0};
        s.fractions = {1.0};
        s.bin_width_ns = 0.032;
        s.bins = 2048;
        s.irf_position_ns = 12.0;
        s.peak_counts = 20000.0;
        s.background = 0.0;
        s.seed = 11;
        const auto sim = core::simulate_decay(s);
        return Record{sim.decay, sim.irf};
    }();
    return r;
}

FitConfig right() {
    FitConfig c;
    c.dt = 0.032;
    c.maxtime = 2048 * 0.032;
    c.start_data = 0;
    c.background_start_bin = c.irf_background_start_bin = 0;
    c.background_stop_bin = c.irf_background_stop_bin = 300;
    c.include_rise_time = false;
    // The kernel samples each bin at its start, the simulator integrates over it: about half a bin apart.
    c.auto_offset = true;
    c.offset_irf = 0.0;
    c.offset_search_min = -5.0;
    c.offset_search_max = 5.0;
    c.M = 80;
    c.n_lambda_test = 1;
    c.lambda_start = 1.0;
    return c;
}

TEST(FitQuality, EachFaultWarnsAndARightFitDoesNot) {
    struct Case {
        const char* name;
        std::function<void(FitConfig&)> fault;
        std::string warning_start;  // empty: no warning at all
    };
    const Case cases[] = {
        {"set up right", [](FitConfig&) {}, ""},
        {"IRF peak before the window",
         [](FitConfig& c) {
             c.start_data = 420;
             c.background_start_bin = c.irf_background_start_bin = 1300;
             c.background_stop_bin = c.irf_background_stop_bin = 1600;
         },
         "the IRF peak (raw bin "},
        {"background window on the peak",
         [](FitConfig& c) {
             c.background_start_bin = 480;
             c.background_stop_bin = 520;
         },
         "the background ("},
        {"offset searched in a range that misses it",
         [](FitConfig& c) {
             c.auto_offset = true;
             c.offset_search_min = 5.0;
             c.offset_search_max = 20.0;
             c.offset_irf = 10.0;
         },
         "the offset search stopped at a bound of its range"},
        {"window cut 3 ns after the peak", [](FitConfig& c) { c.maxtime = 15.0; }, "the fit window stops at raw bin 468"},
        {"IRF held 6 bins late",
         [](FitConfig& c) {
             c.auto_offset = false;
             c.offset_irf = -6.0;
         },
         "the Poisson deviance around the rise is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FitConfig config = right();
        c.fault(config);
        const FitResult r = run_fit(record().decay, record().irf, config, "simulated.phu");
        if (c.warning_start.empty()) {
            EXPECT_EQ(r.warnings, std::vector<std::string>{});
            continue;
        }
        EXPECT_TRUE(std::any_of(r.warnings.begin(), r.warnings.end(),
                                [&](const std::string& w) { return w.starts_with(c.warning_start); }))
            << (r.warnings.empty() ? std::string("no warning") : r.warnings.front());
    }
}

TEST(FitQuality, RegionsSplitTheWindowAndItsDeviance) {
    FitConfig config = right();
    config.auto_offset = false;
    const FitResult r = run_fit(record().decay, record().irf, config, "simulated.phu");
    const RegionDeviance regions = region_deviance(r);
    std::int64_t bins = 0;
    double deviance = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_GT(regions.bins[k], 0) << FIT_REGION_NAMES[k];
        bins += regions.bins[k];
        deviance += regions.per_bin[k] * static_cast<double>(regions.bins[k]);
    }
    EXPECT_EQ(bins, static_cast<std::int64_t>(r.raw_counts.size()));
    EXPECT_NEAR(deviance, r.poisson_deviance, 1e-9 * r.poisson_deviance);
    // The rise spans the IRF peak ± 3 FWHM: the simulated IRF's 0.2 ns FWHM is about 7 bins.
    EXPECT_GE(regions.bins[0], 30);
    EXPECT_LE(regions.bins[0], 60);
    EXPECT_EQ(r.region_deviance_per_bin, regions.per_bin);
}

}  // namespace
}  // namespace velorin::backend
