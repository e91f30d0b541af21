// SPDX-License-Identifier: MIT
#include "core/image_simulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "common/errors.h"

namespace velorin::core {
namespace {

// With a very narrow IRF at mu, the folded decay of lifetime tau is the
// periodic sum e^{-((t - mu) mod T)/tau} / (tau (1 - e^{-T/tau})): a bin's
// share has a closed form on either side of the pulse. A 10 ns lifetime on a
// 12.5 ns period leaves a third of its photons to later periods.
TEST(ImageSimulation, TruthIsFoldedOverThePeriod) {
    ImageSimulationSpec s;
    s.width = s.height = 1;
    s.bins = 250;
    s.bin_width_ns = 0.05;
    s.sync_period_ns = 12.5;
    s.irf_position_ns = 3.025;  // the middle of bin 60
    s.irf_fwhm_ns = 1e-4;
    for (const double tau : {0.5, 10.0, 40.0}) {
        s.regions = {{0, 0, 1, 1, {{tau, 1.0}}}};
        const ImageTruth truth = image_truth(s);
        const std::vector<double>& d = truth.region_decays[0];
        const double norm = 1.0 - std::exp(-s.sync_period_ns / tau);
        for (std::size_t i = 0; i < s.bins; ++i) {
            if (i == 60) continue;
            const double a = i * s.bin_width_ns, b = a + s.bin_width_ns;
            const double shift = i < 60 ? s.sync_period_ns : 0.0;  // before the pulse: the previous period's photons
            const double expected =
                (std::exp(-(a + shift - s.irf_position_ns) / tau) - std::exp(-(b + shift - s.irf_position_ns) / tau)) /
                norm;
            ASSERT_NEAR(d[i], expected, 1e-9 + 1e-7 * expected) << "tau " << tau << " bin " << i;
        }
        EXPECT_NEAR(std::accumulate(d.begin(), d.end(), 0.0), 1.0, 1e-12);
    }
}

// The photons of a region scatter around the truth as Poisson counts do, and
// pixels outside every region hold the flat background only.
TEST(ImageSimulation, PhotonsFollowTheTruth) {
    ImageSimulationSpec s;
    s.width = 24;
    s.height = 16;
    s.bins = 128;
    s.bin_width_ns = 0.1;
    s.sync_period_ns = 12.5;  // 125 bins in the period; the last 3 stay empty
    s.frames = 3;
    s.background_per_pixel = 50.0;
    s.regions = {{0, 0, 16, 16, {{0.8, 0.3}, {3.0, 0.7}}, 0.0, 600.0},
                 {8, 4, 12, 12, {{2.0, 1.0}}, 0.3, 900.0}};  // covers part of the first
    const ImageTruth truth = image_truth(s);
    EXPECT_EQ(truth.bins_in_period, 125u);
    EXPECT_EQ(truth.region_of_pixel[4 * 24 + 8], 1);
    EXPECT_EQ(truth.region_of_pixel[0], 0);
    EXPECT_EQ(truth.region_of_pixel[20], -1);
    const ImageCube cube = simulate_image(s, truth, 0, s.frames);

    for (int region = -1; region <= 1; ++region) {
        std::vector<double> observed(s.bins, 0.0), expected(s.bins, 0.0);
        for (std::size_t p = 0; p < cube.pixels(); ++p) {
            if (truth.region_of_pixel[p] != region) continue;
            cube.add_pixel_decay(0, p, observed);
            for (std::size_t i = 0; i < truth.bins_in_period; ++i) {
                expected[i] += s.background_per_pixel / 125.0;
                if (region >= 0) expected[i] += s.regions[region].photons_per_pixel * truth.region_decays[region][i];
            }
        }
        double chi2 = 0.0;
        for (std::size_t i = 0; i < truth.bins_in_period; ++i)
            chi2 += (observed[i] - expected[i]) * (observed[i] - expected[i]) / expected[i];
        EXPECT_GT(chi2 / 125.0, 0.7) << "region " << region;
        EXPECT_LT(chi2 / 125.0, 1.35) << "region " << region;
        EXPECT_EQ(observed[125] + observed[126] + observed[127], 0.0);
    }
    // A broad distribution keeps its median and width in photon fractions.
    double mean_log = 0.0, var_log = 0.0;
    for (const LifetimeComponent& c : truth.region_lifetimes[1]) mean_log += c.fraction * std::log(c.lifetime_ns);
    for (const LifetimeComponent& c : truth.region_lifetimes[1])
        var_log += c.fraction * std::pow(std::log(c.lifetime_ns) - mean_log, 2);
    EXPECT_NEAR(mean_log, std::log(2.0), 1e-12);
    EXPECT_NEAR(std::sqrt(var_log), 0.3, 1e-3);
}

TEST(ImageSimulation, RefusesBadSpecs) {
    const auto message = [](auto change) {
        ImageSimulationSpec s;
        s.regions = {{0, 0, 4, 4}};
        change(s);
        try {
            validate_image_simulation(s);
        } catch (const InvalidValueError& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    EXPECT_EQ(message([](auto&) {}), "<no error>");
    EXPECT_NE(message([](auto& s) { s.bins = 100; }).find("do not cover the sync period"), std::string::npos);
    EXPECT_NE(message([](auto& s) { s.regions[0].x1 = 65; }).find("region 0 must be a non-empty rectangle"),
              std::string::npos);
    EXPECT_NE(message([](auto& s) { s.regions[0].components = {{1.0, 0.5}}; }).find("must sum to 1"),
              std::string::npos);
    EXPECT_NE(message([](auto& s) { s.irf_position_ns = 13.0; }).find("within the sync period"), std::string::npos);
}

}  // namespace
}  // namespace velorin::core
