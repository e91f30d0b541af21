// SPDX-License-Identifier: MIT
#include "core/analysis.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/format.h"
#include "core/amplitude_solvers.h"
#include "core/fit_methods.h"
#include "core/fit_statistics.h"
#include "core/lcurve.h"
#include "core/synthetic_records.h"

namespace velorin::core {
namespace {

using namespace velorin::core::testing;

// Expected lines of the kernel-normalisation block that every run prints after the kernel is
// built, with {n} wherever the printed value depends on the run. The block has four τ lines.
std::vector<std::string> diagnostics_patterns() {
    return {
        "",
        "--- Kernel normalisation diagnostics ---",
        "  ∫IRF dt        = {n}  (target 1)",
        "  ∫active IRF dt = {n}  (target 1)",
        "  median[∫A_jdt / τ_j] over 0.5 ns < τ < 5.12 ns = {n}",
        "  range [∫A_jdt / τ_j] in that band = {n} .. {n}",
        "  τ≈{n} ns: ∫A_jdt={n}, ∫A_jdt/τ={n}",
        "  τ≈{n} ns: ∫A_jdt={n}, ∫A_jdt/τ={n}",
        "  τ≈{n} ns: ∫A_jdt={n}, ∫A_jdt/τ={n}",
        "  τ≈{n} ns: ∫A_jdt={n}, ∫A_jdt/τ={n}",
    };
}

// Adds lines to the end of the expected log in order, so a vector built from pieces keeps the
// order in which the analysis prints them.
void append(std::vector<std::string>& to, const std::vector<std::string>& lines) {
    to.insert(to.end(), lines.begin(), lines.end());
}

// Each test must call setup before run. setup rebuilds the settings p from small_setup, so a
// test's changes to p start from those values and last until the next setup.
class AnalysisFixture : public ::testing::Test {
protected:
    // The settings, raw IRF and mean decay all come from the same shape, so the bin width, window
    // and lifetimes agree between data and kernel.
    void setup(const SyntheticShape& shape) {
        shape_ = shape;
        p = small_setup(shape);
        irf_raw_ = synthetic_irf(shape);
        decay_mean_ = synthetic_decay_mean(shape);
    }

    // Every call gets a fresh LogCapture and always passes the fixture's raw IRF. When lines is
    // given it is overwritten, not appended to, so a test can reuse one vector across runs.
    AnalysisOutput run(const Eigen::VectorXd& decay, std::vector<std::string>* lines = nullptr) {
        LogCapture log;
        AnalysisOutput out = run_analysis(p, decay, &irf_raw_, log.control());
        if (lines != nullptr) *lines = log.lines();
        return out;
    }

    CoreSettings p;
    SyntheticShape shape_;
    Eigen::VectorXd irf_raw_;
    Eigen::VectorXd decay_mean_;
};

// The complete log of a fixed-λ run with a rise time: "unweighted_nnls",
// normalised penalty, no search, one λ.
TEST_F(AnalysisFixture, ManualRunLogIsExact) {
    // Default shape, so there is no background and the log shows background 0.0000 and data max
    // 10000.0000.
    setup(SyntheticShape{});
    p.include_rise_time = true;
    p.tau_rise_fixed = 0.6;
    // At 0.05 ns per bin, -2.5 bins prints as -0.1250 ns.
    p.offset_irf = -2.5;

    std::vector<std::string> lines;
    const AnalysisOutput out = run(decay_mean_, &lines);

    // Exact text of the manual run. With a fixed rise time the log shows k_r = 1/0.6 = 1.6667
    // ns⁻¹. No "Poisson σ range" line appears, because that line only comes with the poisson
    // methods.
    std::vector<std::string> expected = {
        "",
        "--- Pre-processing data ---",
        "  fit_method = unweighted_nnls",
        "  Solver: regularised NNLS with α_j >= 0 enforced.",
        "  background (data) = 0.0000 counts/bin",
        "  data max after background subtraction = 10000.0000 counts",
        "  α regularisation scale = 10000.0000 counts (penalising D₂(α / scale))",
        "",
        "[Manual]  offset = -2.500 bins  (-0.1250 ns)",
        "[Manual]  τ_rise = 0.6000 ns",
        "",
        "--- Building final kernel matrix ---",
        "  Rise time: τ_r = 0.6000 ns  (k_r = 1.6667 ns⁻¹)",
        "  Folded-IRF model: IRF_eff = normalise(IRF ⊛ exp(−t/τ_r))",
        "  Standard exponential basis used — 40 independent columns, no mirror artefact.",
    };
    append(expected, diagnostics_patterns());
    // With n_lambda_test left at its setup value, no sweep runs and the single λ printed is
    // 1.000e-02.
    append(expected, {"", "[Manual λ]  λ = 1.000e-02"});
    expect_log_lines(lines, expected);

    // Neither a search nor a sweep ran, so the L-curve record and both search caches must stay
    // empty.
    EXPECT_FALSE(out.lcurve_data.has_value());
    EXPECT_EQ(out.lambda_used, 0.01);
    EXPECT_EQ(out.offset_used, -2.5);
    ASSERT_TRUE(out.tau_rise_used.has_value());
    EXPECT_EQ(*out.tau_rise_used, 0.6);
    EXPECT_TRUE(out.offset_cache.empty());
    EXPECT_TRUE(out.rise_cache.empty());
}

// The complete log of an L-curve run ("poisson_wls", no rise time) and the
// record it returns: the corner's sweep solution is the final α.
TEST_F(AnalysisFixture, LCurveRunLogIsExactAndUsesTheCornerSolution) {
    SyntheticShape shape;
    shape.background = 20.0;
    setup(shape);
    // The poisson_wls run adds the "Poisson σ range" line between the data max and the
    // regularisation scale.
    p.fit_method = FitMethod::poisson_wls;
    p.n_lambda_test = 20;
    p.background_stop_bin = 40;
    // Fixed seed 3, so the noisy decay and thus the corner index are the same in every run.
    const Eigen::VectorXd decay = poisson_sample(decay_mean_, 3);

    std::vector<std::string> lines;
    const AnalysisOutput out = run(decay, &lines);
    ASSERT_TRUE(out.lcurve_data.has_value());
    const LCurveData& lc = *out.lcurve_data;

    // Numeric lines are formatted from the returned record, so this compares layout and order
    // while the values are checked against each other below.
    std::vector<std::string> expected = {
        "",
        "--- Pre-processing data ---",
        "  fit_method = poisson_wls",
        "  Solver: regularised NNLS with α_j >= 0 enforced.",
        velorin::format("  background (data) = {:.4f} counts/bin", out.background),
        velorin::format("  data max after background subtraction = {:.4f} counts", out.data.maxCoeff()),
        velorin::format("  Poisson σ range = {:.4f} to {:.4f} counts", out.poisson_sigma.minCoeff(),
                        out.poisson_sigma.maxCoeff()),
        velorin::format("  α regularisation scale = {:.4f} counts (penalising D₂(α / scale))", out.alpha_scale),
        "",
        "[Manual]  offset = +0.000 bins  (+0.0000 ns)",
        "",
        "--- Building final kernel matrix ---",
    };
    append(expected, diagnostics_patterns());
    // Twenty values from 1e-2 to 1e3 span five decades in nineteen steps.
    append(expected, {"", "[L-curve]  sweeping 20 values from 1.0e-02 to 1.0e+03"});
    // One sweep line per grid point: a 1-based counter "[ i/20]" next to the 0-based idx, each
    // padded to width 2.
    for (int i = 0; i < 20; ++i) {
        expected.push_back(velorin::format("  [{:>2d}/20]  idx={:>2d}  λ = {:.3e}  │  ρ = {:.4e}  │  η = {:.4e}", i + 1, i,
                                           lc.lambda_values[i], lc.rho[i], lc.eta[i]));
    }
    append(expected, {"",
                      velorin::format("→ L-curve corner (noise-safety upper bound) at index {}/19  →  λ_corner = {:.4e}",
                                      lc.corner_index, out.lambda_used),
                      "   For discrete lifetimes, smaller stable λ are equally valid."});
    expect_log_lines(lines, expected);

    // The record's grid must match lcurve_lambda_grid, and its corner must be what
    // find_lcurve_corner picks from the record's own ρ and η.
    EXPECT_TRUE(lc.lambda_values.isApprox(lcurve_lambda_grid(0.01, 1000.0, 20)));
    EXPECT_EQ(lc.corner_index, find_lcurve_corner(lc.rho, lc.eta));
    EXPECT_EQ(out.lambda_used, lc.lambda_values[lc.corner_index]);
    // fitted_curve = A·α with α the corner's solution: its weighted misfit is ρ there.
    const Eigen::VectorXd r = ((out.fitted_curve - out.data).array() * out.poisson_weights.array()).matrix();
    // The misfit is weighted by poisson_weights (1/σ), and its norm must equal ρ at the corner to
    // a relative 1e-9. This shows fitted_curve is built from the corner's sweep α, not from a
    // re-solve.
    EXPECT_NEAR(r.norm(), lc.rho[lc.corner_index], 1e-9 * r.norm());
}

// The record's own rules, independent of the method.
TEST_F(AnalysisFixture, RecordMembersAreConsistent) {
    SyntheticShape shape;
    shape.background = 7.0;
    setup(shape);
    const AnalysisOutput out = run(poisson_sample(decay_mean_, 5));
    // The analysis window is 20 bins shorter than the raw histogram, consistent with raw bin 80
    // being window bin 60 in the Gaussian test.
    const Eigen::Index n = shape.bins - 20;
    ASSERT_EQ(out.t.size(), n);
    // Window time starts at 0 and advances by dt per bin. Stepping by 97 samples the whole window
    // cheaply.
    for (Eigen::Index i = 0; i < n; i += 97) EXPECT_DOUBLE_EQ(out.t[i], static_cast<double>(i) * shape.dt);
    EXPECT_EQ(out.raw_counts.size(), n);
    // data is raw_counts minus the scalar background, bin by bin.
    EXPECT_TRUE(out.data.isApprox((out.raw_counts.array() - out.background).matrix()));
    EXPECT_EQ(out.fitted_curve.size(), n);
    EXPECT_EQ(out.tau_values.size(), 40);
    EXPECT_EQ(out.alpha.size(), 40);
    EXPECT_GE(out.alpha.minCoeff(), 0.0);
    // The τ grid runs from long to short lifetimes, which the lifetime-recovery test relies on
    // when it orders its peaks.
    EXPECT_TRUE(std::is_sorted(out.tau_values.data(), out.tau_values.data() + 40, std::greater<>()));
    EXPECT_TRUE(out.poisson_weights.isApprox(out.poisson_sigma.cwiseInverse()));
    EXPECT_NEAR(out.background, 7.0, 1.5);
    // This equals background/20, the variance of a mean over 20 Poisson bins.
    EXPECT_NEAR(out.background_variance, out.background / 20.0, 1e-12);
    // The regularisation scale is the largest absolute value of the background-subtracted data.
    EXPECT_EQ(out.alpha_scale, out.data.cwiseAbs().maxCoeff());
    EXPECT_FALSE(out.tau_rise_used.has_value());
    // The final kernel's IRF vectors: unit area, and without a rise time the same vector.
    ASSERT_EQ(out.processed_irf.size(), n);
    // Unit area means dt·Σ IRF = 1, not Σ IRF = 1.
    EXPECT_NEAR(shape.dt * out.processed_irf.sum(), 1.0, 1e-12);
    EXPECT_EQ(out.active_irf, out.processed_irf);
}

// Noise-free bi-exponential decay, each method: the photon-weighted lifetime
// distribution peaks at the true lifetimes within one grid step, and each peak
// carries its true share of the photons.
TEST_F(AnalysisFixture, RecoversTheLifetimesOfANoiseFreeDecay) {
    SyntheticShape shape;
    // Neither lifetime sits on a grid point, so a peak may land on either neighbour. That is why
    // the tolerance below is one grid step.
    shape.lifetimes = {0.45, 3.0};  // both between grid points
    shape.fractions = {0.3, 0.7};
    setup(shape);
    // 40 τ values spanning a factor of 1000 have 39 equal log ratios: 1000^(1/39) ≈ 1.194.
    const double grid_step = std::pow(1000.0, 1.0 / 39.0);  // τ ratio of neighbouring rates
    for (const char* method : {"unweighted_nnls", "poisson_wls", "poisson_mle"}) {
        p.fit_method = *parse_fit_method(method);
        const AnalysisOutput out = run(decay_mean_);
        const Eigen::VectorXd fractions = photon_fractions(out.tau_values, out.alpha);

        std::vector<Eigen::Index> peaks;  // local maxima carrying ≥ 5 % of the photons
        for (Eigen::Index j = 0; j < fractions.size(); ++j) {
            // The left test is ≥ and the right test is >, so a plateau of equal values yields a
            // single peak at its rightmost bin.
            const bool left = j == 0 || fractions[j] >= fractions[j - 1];
            const bool right = j + 1 == fractions.size() || fractions[j] > fractions[j + 1];
            if (left && right && fractions[j] >= 0.05) peaks.push_back(j);
        }
        ASSERT_EQ(peaks.size(), 2u) << method;
        for (std::size_t k = 0; k < 2; ++k) {
            // Peaks are found by ascending index, and τ descends with the index, so peaks[0]
            // belongs to the 3.0 ns lifetime.
            const double true_tau = shape.lifetimes[1 - k];  // grid order: long lifetimes first
            // The log ratio must be at most ln(1.194). The 1.0001 factor absorbs rounding when the
            // peak is exactly one step away.
            EXPECT_LE(std::abs(std::log(out.tau_values[peaks[k]] / true_tau)), std::log(grid_step) * 1.0001)
                << method << " peak at " << out.tau_values[peaks[k]] << " for " << true_tau;
            double share = 0.0;
            for (Eigen::Index j = 0; j < fractions.size(); ++j) {
                // Sums the photon fractions within a factor 2 of the true τ, so weight spread over
                // neighbouring bins still counts toward the peak's share.
                if (std::abs(std::log(out.tau_values[j] / true_tau)) < std::log(2.0)) share += fractions[j];
            }
            EXPECT_NEAR(share, shape.fractions[1 - k], 0.03) << method << " " << true_tau;
        }
    }
}

// Poisson noise at 1e4 peak counts: the fitted decay explains the data to the
// noise level, Pearson χ² per degree of freedom ≈ 1.
TEST_F(AnalysisFixture, NoisyDecayIsFittedToTheNoiseLevel) {
    SyntheticShape shape;
    shape.background = 10.0;
    setup(shape);
    p.background_stop_bin = 40;
    const Eigen::VectorXd decay = poisson_sample(decay_mean_, 2024);
    for (const char* method : {"unweighted_nnls", "poisson_wls", "poisson_mle"}) {
        p.fit_method = *parse_fit_method(method);
        const AnalysisOutput out = run(decay);
        // The model includes the background, both as the prediction of raw_counts and as the
        // Poisson variance in the Pearson denominator.
        const Eigen::ArrayXd model = out.fitted_curve.array() + out.background;
        const double chi2 = ((out.raw_counts.array() - model).square() / model).sum();
        // Only amplitudes left positive count as fitted parameters. Degrees of freedom are the bin
        // count minus that number.
        const auto free = (out.alpha.array() > 0.0).count();
        const double reduced = chi2 / static_cast<double>(out.raw_counts.size() - free);
        EXPECT_NEAR(reduced, 1.0, 0.12) << method;
    }
}

TEST_F(AnalysisFixture, SearchAndManualPathsAndTheirLines) {
    SyntheticShape shape;
    // Delaying the decay by 6 bins makes the offset search return about -6 below.
    shape.decay_delay_bins = 6;
    setup(shape);
    p.offset_search_min = -20.0;
    p.offset_search_max = 20.0;

    // auto_rise without include_rise_time needs no search: only the offset line.
    p.auto_rise = true;
    std::vector<std::string> lines;
    AnalysisOutput out = run(decay_mean_, &lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Manual]  offset = +0.000 bins  (+0.0000 ns)"), 1);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("Alternating"), std::string::npos);
        EXPECT_EQ(line.find("τ_r"), std::string::npos);
        EXPECT_EQ(line.find("[Manual]  τ_rise"), std::string::npos);
    }
    EXPECT_FALSE(out.tau_rise_used.has_value());

    // The offset search, also when λ comes from the L-curve afterwards: the
    // searches solve at lambda_start.
    p.auto_offset = true;
    p.n_lambda_test = 4;
    out = run(decay_mean_, &lines);
    EXPECT_NEAR(out.offset_used, -6.0, 0.5);
    EXPECT_FALSE(out.offset_cache.empty());
    // Cached offset evaluations are kept in ascending order of offset.
    EXPECT_TRUE(std::is_sorted(out.offset_cache.begin(), out.offset_cache.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
    EXPECT_TRUE(out.rise_cache.empty());
    EXPECT_TRUE(out.lcurve_data.has_value());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  Brent search in [-20.0, 20.0] bins  (λ = 1.00e-02)"), lines.end());
    // rfind with position 0 tests for the "[Manual]" prefix, so no line in this run starts with
    // it. The earlier run's lines were replaced, not appended.
    for (const auto& line : lines) EXPECT_EQ(line.rfind("[Manual]", 0), std::string::npos) << line;
}

TEST_F(AnalysisFixture, GaussianIrfNeedsNoHistogram) {
    setup(SyntheticShape{});
    p.use_gaussian_irf = true;
    p.irf_sigma_ns = 0.08;
    p.offset_irf = 60.0;  // the synthetic IRF peaks at 4 ns = raw bin 80 = window bin 60
    LogCapture log;
    // With use_gaussian_irf the raw IRF may be null. The Gaussian centre is offset_irf, printed as
    // 60 bins = 3 ns at 0.05 ns per bin.
    const AnalysisOutput out = run_analysis(p, decay_mean_, nullptr, log.control());
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  Gaussian IRF: σ = 0.080 ns,  centre = +60.000 bins (+3.0000 ns)"),
              lines.end());
    EXPECT_EQ(out.offset_used, 60.0);
    // The fit is accepted if the residual norm stays under 5 % of the data norm.
    EXPECT_LT((out.fitted_curve - out.data).norm(), 0.05 * out.data.norm());
}

TEST_F(AnalysisFixture, FailuresReachTheCaller) {
    setup(SyntheticShape{});
    // A null IRF without use_gaussian_irf is rejected with InvalidValueError before any fit.
    EXPECT_THROW(run_analysis(p, decay_mean_, nullptr), InvalidValueError);
    // An offset of 5000 bins moves the whole IRF out of the window, so its area is zero and the
    // run fails with the message below.
    p.offset_irf = 5000.0;
    try {
        run(decay_mean_);
        FAIL() << "expected the IRF-area failure";
    } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(),
                     "IRF area is zero for offset=5000.000 bins. Check bounds keep the IRF peak inside the window.");
    }
}

TEST(AmplitudeSignTest, RoundOffIsClippedAndRealNegativesFail) {
    struct Case {
        std::vector<double> alpha;
        std::vector<double> expected;  // empty with `fails`
        bool fails;
        const char* message;
    };
    // Cases chosen so that -1e-13 and -1e-12 are clipped to zero in place, exact zeros and an
    // empty vector pass untouched, and -1e-11 or larger negatives throw. The message reports the
    // most negative entry, e.g. -1e-11 rather than -1e-13.
    const Case cases[] = {
        {{1.0, -1e-13, 2.0}, {1.0, 0.0, 2.0}, false, ""},
        {{-1e-12, 3.0}, {0.0, 3.0}, false, ""},
        {{0.5, 0.0, 4.0}, {0.5, 0.0, 4.0}, false, ""},
        {{}, {}, false, ""},
        {{1.0, -1e-11, -1e-13}, {}, true, "Non-negativity violated: min(alpha) = -1.000000e-11"},
        {{-2.5}, {}, true, "Non-negativity violated: min(alpha) = -2.500000e+00"},
    };
    for (const Case& c : cases) {
        // Copies the case data into an owned vector, because check_amplitude_sign may change its
        // argument.
        Eigen::VectorXd alpha = Eigen::Map<const Eigen::VectorXd>(c.alpha.data(), static_cast<Eigen::Index>(c.alpha.size()));
        if (c.fails) {
            try {
                internal::check_amplitude_sign(alpha);
                // ADD_FAILURE rather than FAIL, so the remaining cases still run when one case
                // fails to throw.
                ADD_FAILURE() << c.message;
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        } else {
            internal::check_amplitude_sign(alpha);
            EXPECT_EQ(alpha, Eigen::Map<const Eigen::VectorXd>(c.expected.data(),
                                                               static_cast<Eigen::Index>(c.expected.size())));
        }
    }
}

}  // namespace
}  // namespace velorin::core
