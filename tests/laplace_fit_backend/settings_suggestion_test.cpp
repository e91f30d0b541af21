// SPDX-License-Identifier: MIT
// Settings suggested from the data: each real record, loaded as it comes,
// ends in the fit a careful user gets; on simulated records the suggestion
// finds the truth as well as hand-set true settings do.
#include "laplace_fit_backend/settings_suggestion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <iostream>
#include <string>

#include "core/decay_simulation.h"
#include "laplace_fit_backend/decay_settings.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/histogram_loading.h"
#include "laplace_fit_backend/populations.h"

namespace velorin::backend {
namespace {

namespace fs = std::filesystem;

struct Fitted {
    SettingsSuggestion suggestion;
    FitConfig config;
    FitResult result;
    PopulationAnalysis analysis;
};

// The order of steps matters here. adopt_decay_settings first fills `base` from the record, and
// suggest_settings then reads that adopted `base`. The config is copied from `base` only after the
// suggestion is built. apply_suggestion gets an empty keep-list, so every suggested field
// overrides the adopted value.
Fitted fit_suggested(const LoadedCurve& decay, const LoadedCurve* irf, FitConfig base = {}) {
    adopt_decay_settings(base, decay);
    Fitted f{suggest_settings(base, decay, irf), base, {}, {}};
    apply_suggestion(f.config, f.suggestion, {});
    // When no IRF is given, run_fit receives nullopt, and the config's own IRF choice decides the
    // response. The PTU cases below check that this choice is the Gaussian.
    f.result = run_fit(decay.counts, irf ? std::optional<CountView>(irf->counts) : std::nullopt, f.config, decay.path);
    f.analysis = analyse_populations(f.result);
    return f;
}

// The populations holding at least `min_fraction` of the photons.
std::vector<Population> major(const PopulationAnalysis& a, double min_fraction = 0.01) {
    // Keeps the analysis's population order, and the threshold is inclusive. For example,
    // fractions 0.04 and 0.96 both pass the default 0.01, but at 0.05 only the 0.96 one stays.
    std::vector<Population> out;
    for (const Population& p : a.populations)
        if (p.photon_fraction >= min_fraction) out.push_back(p);
    return out;
}

// stop_data() counts bins, and dt is the bin width in ns. For example, 1000 bins × 0.128 ns gives
// 128 ns.
double stop_ns(const Fitted& f) { return static_cast<double>(f.config.stop_data()) * f.config.dt; }

TEST(SettingsSuggestion, RealRecordsAsTheyComeFitRight) {
    // Both roots come from compile definitions: the shared fixtures folder and the bundled real
    // records.
    const fs::path shared = VELORIN_FIXTURES_DIR;
    const fs::path bundled = fs::path(VELORIN_TEST_DATA_DIR) / "real";
    // Each check runs after the expectations common to all cases, on the fully fitted record.
    struct Case {
        const char* name;
        fs::path decay;
        std::optional<fs::path> irf;
        std::function<void(const Fitted&)> check;
    };
    const Case cases[] = {
        {"C153", shared / "c153_etoh_2mhz_440nm_4ps.phd", shared / "c153_etoh_irf_2mhz_440nm_4ps.phd",
         [](const Fitted& f) {
             EXPECT_GT(stop_ns(f), 55.0);
             EXPECT_LT(stop_ns(f), 100.0);
             // start_data and background_stop_bin are counted in different frames. Their sum is
             // the end of the background window in record bins, because the window is counted from
             // start_data.
             EXPECT_LE(f.config.start_data, 3000);
             // The pre-pulse at bins 2580–2800 stays out of the background window.
             EXPECT_LE(f.config.start_data + f.config.background_stop_bin, 2620);
             EXPECT_NEAR(f.result.offset_used, 1.0, 1.0);
             const auto pops = major(f.analysis);
             ASSERT_EQ(pops.size(), 1u);
             EXPECT_GT(pops[0].tau_geometric_ns, 4.6);
             EXPECT_LT(pops[0].tau_geometric_ns, 4.7);
             EXPECT_LE(f.result.poisson_deviance_per_bin, 1.15);
         }},
        {"DAA", shared / "daa_etoh_2-5mhz_375nm_128ps.phd", shared / "daa_etoh_irf_2-5mhz_375nm_128ps.phd",
         [](const Fitted& f) {
             // The record's own settings put the end of the fit window near 195 ns, within ±10 ns.
             EXPECT_NEAR(stop_ns(f), 195.0, 10.0);
             EXPECT_EQ(f.config.start_data, 0);
             EXPECT_LE(f.config.background_stop_bin, 52);  // before the rise
             EXPECT_NEAR(f.result.offset_used, -0.5, 1.0);
             const auto pops = major(f.analysis);
             ASSERT_EQ(pops.size(), 1u);
             EXPECT_GT(pops[0].tau_geometric_ns, 12.6);
             EXPECT_LT(pops[0].tau_geometric_ns, 12.9);
         }},
        {"Nile Blue THD", bundled / "thd" / "timeharp200_nile_blue_glycerol.thd", bundled / "thd" / "timeharp200_irf.thd",
         [](const Fitted& f) {
             EXPECT_NEAR(stop_ns(f), 126.0, 2.0);
             EXPECT_NEAR(f.result.offset_used, 7.5, 1.0);
             EXPECT_GT(f.analysis.averages.intensity_mean_ns, 2.0);
             EXPECT_LT(f.analysis.averages.intensity_mean_ns, 2.4);
         }},
        {"HydraHarp V2 T3, Gaussian IRF", bundled / "ptu" / "hydraharp_v2_t3.ptu", std::nullopt,
         [](const Fitted& f) {
             EXPECT_NEAR(stop_ns(f), 200.0, 5.0);
             EXPECT_TRUE(f.config.use_gaussian_irf);
             // offset_used is counted from start_data, so adding the two gives a record-bin
             // position.
             EXPECT_NEAR(f.config.start_data + f.result.offset_used, 54.0, 3.0);  // the Gaussian's centre, record bins
             const auto pops = major(f.analysis);
             ASSERT_EQ(pops.size(), 2u);
             // 138 counts at the peak: the likelihood fit reads 2.75 / 36 ns,
             // the weighted least squares 2.15 / 31.6 ns.
             EXPECT_NEAR(pops[0].tau_geometric_ns, 2.5, 0.5);
             EXPECT_NEAR(pops[0].photon_fraction, 0.04, 0.02);
             EXPECT_NEAR(pops[1].tau_geometric_ns, 34.0, 3.0);
             EXPECT_NEAR(pops[1].photon_fraction, 0.96, 0.02);
         }},
        {"PTU FLIM image, Gaussian IRF", bundled / "ptu" / "picoharp_t3_flim_image.ptu", std::nullopt,
         [](const Fitted& f) {
             EXPECT_EQ(f.config.start_data, 0);
             // With start_data at 0, offset_used alone is the centre, expected between 9 and 12
             // bins.
             EXPECT_NEAR(f.config.start_data + f.result.offset_used, 10.5, 1.5);
             EXPECT_NEAR(f.config.irf_sigma_ns, 0.1, 0.03);
             // The tail still falls at the end of the 12.817 ns sync period: the light of
             // earlier pulses is modelled (without it the deviance per bin is 2.4).
             EXPECT_NEAR(f.config.excitation_period_ns, 12.817, 0.001);
             EXPECT_LE(f.result.poisson_deviance_per_bin, 2.5);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Absent fixtures are reported and skipped rather than failed, so the test passes where
        // the files are not installed.
        if (!fs::exists(c.decay)) {
            std::cout << "skipped " << c.name << ": " << c.decay << " is absent\n";
            continue;
        }
        const LoadedCurve decay = load_histogram(c.decay);
        const std::optional<LoadedCurve> irf = c.irf ? std::optional(load_histogram(*c.irf)) : std::nullopt;
        // The pointer into the optional IRF stays valid for the whole call, since `irf` outlives
        // it.
        const Fitted f = fit_suggested(decay, irf ? &*irf : nullptr);
        // Every record, whatever its format, must end with the rise time left out.
        EXPECT_FALSE(f.config.include_rise_time);
        c.check(f);
    }
}

// Simulated records with their truth: one, two and three lifetimes, a high
// background, and an IRF recorded 0.5 ns after the decay's own. The
// suggestion's lifetimes must be as close to the truth as those of hand-set
// true settings (the whole record, the background window before the rise,
// the offset searched around 0, the rise time off), within 2 %.
TEST(SettingsSuggestion, FindsSimulatedTruthAsWellAsHandSetSettings) {
    struct Case {
        const char* name;
        core::DecaySimulationSettings decay;
        double irf_delay_ns;
    };
    // The simulation settings are fixed: 4096 bins of 0.032 ns make a record of about 131 ns. The
    // IRF sits at 12 ns, and seed 5 makes each run draw the same noise.
    const auto settings = [](std::vector<double> tau, std::vector<double> fractions, double background) {
        core::DecaySimulationSettings s;
        s.lifetimes_ns = std::move(tau);
        s.fractions = std::move(fractions);
        s.bin_width_ns = 0.032;
        s.bins = 4096;
        s.irf_position_ns = 12.0;
        s.peak_counts = 20000.0;
        s.background = background;
        s.seed = 5;
        return s;
    };
    const Case cases[] = {
        {"one lifetime", settings({2.5}, {1.0}, 2.0), 0.0},
        {"two lifetimes, IRF later", settings({0.5, 4.0}, {0.5, 0.5}, 1.0), 0.5},
        {"three lifetimes, high background", settings({0.3, 1.5, 6.0}, {0.3, 0.3, 0.4}, 20.0), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The IRF record shares the decay's shape settings, is shifted by the case's delay, and
        // draws its own noise through seed 99. Only its `irf` output is used.
        core::DecaySimulationSettings irf_settings = c.decay;
        irf_settings.irf_position_ns += c.irf_delay_ns;
        irf_settings.seed = 99;
        // Both curves carry the same path and the decay's bin width, so they differ only in
        // counts.
        const auto to_curve = [&](std::vector<double> counts) {
            LoadedCurve curve;
            curve.path = "simulated.phu";
            curve.counts = std::move(counts);
            curve.bin_width_ns = c.decay.bin_width_ns;
            return curve;
        };
        const LoadedCurve decay = to_curve(core::simulate_decay(c.decay).decay);
        const LoadedCurve irf = to_curve(core::simulate_decay(irf_settings).irf);
        const Fitted suggested = fit_suggested(decay, &irf);

        FitConfig hand;
        adopt_decay_settings(hand, decay);
        hand.start_data = 0;
        hand.background_start_bin = hand.irf_background_start_bin = 0;
        // 250 bins × 0.032 ns = 8 ns.
        hand.background_stop_bin = hand.irf_background_stop_bin = 250;  // 8 ns, before the rise at 12 ns
        hand.include_rise_time = false;
        hand.auto_offset = true;
        hand.offset_irf = 0.0;
        // If the offset is in bins, the 0.5 ns delay of the second case is about 15.6 bins, well
        // inside the ±30 search.
        hand.offset_search_min = -30.0;
        hand.offset_search_max = 30.0;
        const PopulationAnalysis by_hand = analyse_populations(run_fit(decay.counts, irf.counts, hand, decay.path));

        // A 0.05 threshold drops small spurious peaks. Both fits must then find exactly as many
        // populations as the truth has lifetimes.
        const auto auto_pops = major(suggested.analysis, 0.05);
        const auto hand_pops = major(by_hand, 0.05);
        ASSERT_EQ(auto_pops.size(), c.decay.lifetimes_ns.size());
        ASSERT_EQ(hand_pops.size(), c.decay.lifetimes_ns.size());
        // Populations are paired with the truth by index, in the order the analysis returns them.
        for (std::size_t k = 0; k < auto_pops.size(); ++k) {
            const double truth = c.decay.lifetimes_ns[k];
            // For example, with a truth of 4.0 ns and a hand-set error of 0.03 ns, the suggestion
            // may miss by up to 0.03 + 0.08 = 0.11 ns.
            EXPECT_LE(std::abs(auto_pops[k].tau_geometric_ns - truth),
                      std::abs(hand_pops[k].tau_geometric_ns - truth) + 0.02 * truth)
                << "lifetime " << truth << " ns: suggested " << auto_pops[k].tau_geometric_ns << ", by hand "
                << hand_pops[k].tau_geometric_ns;
        }
    }
}

TEST(SettingsSuggestion, GivenFieldsKeepTheirValues) {
    core::DecaySimulationSettings s;
    s.bins = 2048;
    s.irf_position_ns = 20.0;
    const auto record = core::simulate_decay(s);
    LoadedCurve decay;
    decay.counts = record.decay;
    decay.bin_width_ns = s.bin_width_ns;
    // Copying the decay gives the IRF the same bin width; only its counts are then replaced.
    LoadedCurve irf = decay;
    irf.counts = record.irf;
    FitConfig config;
    // These values are set before the suggestion is built, so the test can show they survive it.
    config.start_data = 7;
    config.auto_offset = false;
    const SettingsSuggestion suggestion = suggest_settings(config, decay, &irf);
    // fit_method is changed after suggest_settings but before apply_suggestion. A kept field
    // therefore holds the config's current value, not the one seen when the suggestion was made.
    config.fit_method = "unweighted_nnls";
    const std::vector<std::string> log =
        apply_suggestion(config, suggestion, {"start_data", "auto_offset", "fit_method"});
    EXPECT_EQ(config.start_data, 7);
    EXPECT_FALSE(config.auto_offset);
    EXPECT_EQ(config.fit_method, "unweighted_nnls");
    // The suggestion itself is unchanged; only the fields named in the keep-list skip it.
    EXPECT_EQ(suggestion.config.fit_method, "poisson_mle");
    // Fields not named in the keep-list take the suggested values.
    EXPECT_EQ(config.lambda_rule, "lcurve");
    EXPECT_EQ(config.background_start_bin, suggestion.config.background_start_bin);
    EXPECT_FALSE(config.include_rise_time);
    EXPECT_NE(std::find(log.begin(), log.end(), "Kept start_data as given"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Kept auto_offset as given"), log.end());
}

}  // namespace
}  // namespace velorin::backend
