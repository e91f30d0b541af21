// SPDX-License-Identifier: MIT
// A lifetime comparable to the laser's period: the record holds the tails of
// earlier pulses. With the excitation period in the model the fit finds the
// simulated truth; without it the tails are taken for something else.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/decay_simulation.h"
#include "laplace_fit_backend/decay_settings.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/populations.h"
#include "laplace_fit_backend/settings_suggestion.h"

namespace velorin::backend {
namespace {

constexpr double kPeriod = 12.5;          // ns, 80 MHz
constexpr double kDt = kPeriod / 256.0;   // ns per bin: one period is the record
constexpr double kIrfCentre = 2.0;        // ns
constexpr double kIrfSigma = 0.1;         // ns
constexpr double kDark = 5.0;             // counts per bin

// Photons per ns at time t after one pulse: a Gaussian IRF followed by
// exp(−t/τ), normalised to one photon (the exponentially modified Gaussian).
double one_pulse(double t, double tau) {
    const double z = (t - kIrfCentre) / kIrfSigma;
    const double s = kIrfSigma / tau;
    return 0.5 / tau * std::exp(0.5 * s * s - (t - kIrfCentre) / tau) * std::erfc((s - z) / std::sqrt(2.0));
}

// The record of a pulse train that has run for 400 periods: each bin's
// expected photons (at the bin's centre) summed over every pulse, plus the dark
// counts, then Poisson noise.
std::vector<double> wrapped_record(double tau, double photons_per_pulse_sum, std::uint64_t seed) {
    std::vector<double> mean(256);
    for (std::size_t n = 0; n < mean.size(); ++n) {
        const double t = (static_cast<double>(n) + 0.5) * kDt;
        double rate = 0.0;
        for (int p = 0; p < 400; ++p) rate += one_pulse(t + p * kPeriod, tau);
        mean[n] = photons_per_pulse_sum * rate * kDt + kDark;
    }
    std::mt19937_64 rng(seed);
    std::vector<double> counts(mean.size());
    for (std::size_t n = 0; n < mean.size(); ++n)
        counts[n] = static_cast<double>(core::internal::sample_poisson(rng, mean[n]));
    return counts;
}

// The hand-set true settings: the Gaussian IRF where it is, the background
// before the rise, the whole period as the window.
FitConfig true_settings(double period) {
    FitConfig c;
    c.fit_method = "poisson_mle";
    c.dt = kDt;
    c.start_data = 0;
    c.maxtime = kPeriod;
    c.back = true;
    c.background_start_bin = 0;
    c.background_stop_bin = 25;  // 1.2 ns, 8 σ before the IRF's centre
    c.irf_background_start_bin = 0;
    c.irf_background_stop_bin = 25;
    c.use_gaussian_irf = true;
    c.irf_sigma_ns = kIrfSigma;
    // The kernel's convolution is the rectangle rule (bin m counts whole at
    // bin m), which puts bin n's value at the bin's centre: the simulated
    // centres, (n + 0.5)·dt, line up with a Gaussian at kIrfCentre / dt.
    c.offset_irf = kIrfCentre / kDt;
    c.include_rise_time = false;
    c.M = 120;
    // A fixed small strength: on this record the L-curve's corner (λ ≈ 48) and
    // the discrepancy rule (λ ≈ 5) smooth the single lifetime into a peak 3–4 ns
    // wide centred near 4.4 ns, with the period on or off alike.
    c.n_lambda_test = 1;
    c.lambda_start = 0.01;
    c.excitation_period_ns = period;
    return c;
}

double photons_beyond(const PopulationAnalysis& a, double tau_ns) {
    double f = 0.0;
    for (const Population& p : a.populations)
        if (p.tau_peak_ns > tau_ns) f += p.photon_fraction;
    return f;
}

TEST(PeriodicExcitation, AWrappingDecayIsFittedWithItsTrueLifetime) {
    const double tau = 4.0;
    const std::vector<double> counts = wrapped_record(tau, 2e4 * 4.0 / kDt, 21);

    const FitResult on = run_fit(counts, std::nullopt, true_settings(kPeriod), "wrapped.ptu");
    const PopulationAnalysis with = analyse_populations(on);
    ASSERT_FALSE(with.populations.empty());
    std::vector<Population> major;
    for (const Population& p : with.populations)
        if (p.photon_fraction >= 0.01) major.push_back(p);
    ASSERT_EQ(major.size(), 1u);
    // Its mean, not its peak: the grid's points lie 15 % apart.
    EXPECT_NEAR(major[0].tau_mean_ns, tau, 0.02 * tau);
    EXPECT_NEAR(with.averages.intensity_mean_ns, tau, 0.02 * tau);
    EXPECT_LT(photons_beyond(with, 20.0), 0.005);
    EXPECT_LE(on.poisson_deviance_per_bin, 1.3);

    // Off: the earlier pulses' light before the rise is taken for background,
    // and the fit must bend its lifetimes to the over-subtracted tail.
    const FitResult off = run_fit(counts, std::nullopt, true_settings(0.0), "wrapped.ptu");
    const PopulationAnalysis without = analyse_populations(off);
    std::cout << "period on:  background " << on.background << " counts/bin, mean lifetime "
              << with.averages.intensity_mean_ns << " ns, deviance/bin " << on.poisson_deviance_per_bin << "\n"
              << "period off: background " << off.background << " counts/bin, mean lifetime "
              << without.averages.intensity_mean_ns << " ns, deviance/bin " << off.poisson_deviance_per_bin << "\n";
    EXPECT_GT(off.background, 5.0 * kDark);
    EXPECT_GT(std::abs(without.averages.intensity_mean_ns - tau), 0.05 * tau);
    EXPECT_GT(off.poisson_deviance_per_bin, 2.0 * on.poisson_deviance_per_bin);
}

TEST(PeriodicExcitation, AWindowLongerThanThePeriodIsRefusedNamingTheSetting) {
    const std::vector<double> counts = wrapped_record(2.0, 1e5, 3);
    FitConfig c = true_settings(12.0);
    try {
        c.validate(counts);
        ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "excitation_period_ns (12 ns) must be at least the fit window's length, 256 bins × 0.0488281 ns = "
                  "12.5 ns; shorten the window (maxtime, start_data) or set excitation_period_ns to 0");
    }
    for (double bad : {-1.0, std::nan("")}) {
        c.excitation_period_ns = bad;
        EXPECT_THROW(c.validate(counts), InvalidValueError) << bad;
    }
}

// --auto turns the period on only for a decay still falling at the end of a
// period the file states, and the suggested fit then finds the truth.
TEST(PeriodicExcitation, TheSuggestionTurnsThePeriodOnForATailThatWraps) {
    struct Case {
        const char* name;
        double tau;
        std::optional<double> file_period;
        bool expect_on;
    };
    const Case cases[] = {
        {"a 4 ns lifetime at 80 MHz", 4.0, kPeriod, true},
        {"a 0.5 ns lifetime has died out", 0.5, kPeriod, false},
        {"a file that states no period", 4.0, std::nullopt, false},
        // Still falling at the record's end, but gone long before a pulse 125 ns later.
        {"a period ten times the record", 4.0, 10 * kPeriod, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        histogram_file_io::LoadedCurve decay;
        decay.counts = wrapped_record(c.tau, 2e4 * c.tau / kDt, 5);
        decay.bin_width_ns = kDt;
        decay.excitation_period_ns = c.file_period;
        FitConfig config;
        config.M = 120;
        config.n_lambda_test = 1;  // as above; the suggestion keeps the strength
        config.lambda_start = 0.01;
        adopt_decay_settings(config, decay);
        EXPECT_EQ(config.excitation_period_ns, 0.0);  // a plain fit keeps it off
        const SettingsSuggestion suggestion = suggest_settings(config, decay, nullptr);
        apply_suggestion(config, suggestion, {});
        EXPECT_EQ(config.excitation_period_ns, c.expect_on ? kPeriod : 0.0);
        if (!c.expect_on) continue;
        EXPECT_LE(static_cast<double>(config.stop_data() - config.start_data) * config.dt, kPeriod);
        const PopulationAnalysis a = analyse_populations(run_fit(decay.counts, std::nullopt, config, "wrapped.ptu"));
        std::cout << "suggested: mean lifetime " << a.averages.intensity_mean_ns << " ns\n";
        EXPECT_NEAR(a.averages.intensity_mean_ns, c.tau, 0.03 * c.tau);
        EXPECT_LT(photons_beyond(a, 20.0), 0.005);
    }
}

// A record longer than the period (the next pulse's first bins at its end) is
// cut to one period, and the grid ended at four periods, only when the period
// goes into the model: a user who keeps the period off keeps both.
TEST(PeriodicExcitation, WindowAndGridFollowThePeriodOnlyWithThePeriodOn) {
    histogram_file_io::LoadedCurve decay;
    decay.counts = wrapped_record(4.0, 2e4 * 4.0 / kDt, 5);
    decay.counts.insert(decay.counts.end(), decay.counts.begin(), decay.counts.begin() + 24);
    decay.bin_width_ns = kDt;
    decay.excitation_period_ns = kPeriod;
    FitConfig base;
    adopt_decay_settings(base, decay);
    const SettingsSuggestion suggestion = suggest_settings(base, decay, nullptr);
    ASSERT_TRUE(suggestion.stop_without_period);

    FitConfig on = base;
    apply_suggestion(on, suggestion, {});
    EXPECT_EQ(on.excitation_period_ns, kPeriod);
    EXPECT_LE(static_cast<double>(on.stop_data() - on.start_data) * on.dt, kPeriod);
    EXPECT_DOUBLE_EQ(1.0 / on.k_min, 4.0 * kPeriod);  // no lifetime the background already holds

    FitConfig off = base;
    const std::vector<std::string> log = apply_suggestion(off, suggestion, {"excitation_period_ns"});
    EXPECT_EQ(off.excitation_period_ns, 0.0);
    EXPECT_EQ(off.maxtime, suggestion.stop_without_period->maxtime);
    EXPECT_EQ(off.k_min, base.k_min);
    EXPECT_GT(off.stop_data(), on.stop_data());
    EXPECT_NE(std::find(log.begin(), log.end(), "Kept excitation_period_ns as given"), log.end());
}

}  // namespace
}  // namespace velorin::backend
