// SPDX-License-Identifier: MIT
// How an L-curve run picks its λ, and the discrepancy rule.
//
// The L-curve corner balances misfit against smoothness by geometry alone and
// ignores how noisy the record is, so it over-smooths: a bias in the
// lifetimes that more photons do not remove. The discrepancy rule asks the
// noise instead. A fit whose misfit is as large as the Poisson noise alone
// would give is as good as the data can tell; any smaller λ only fits noise.
// So it takes the largest λ whose misfit statistic S (below) stays within two
// standard deviations of its expectation for a correct model:
//     S(λ) ≤ N_eff + 2·√(2·N_eff),
// N_eff being the sum over the fitted bins of the statistic's expectation
// under Poisson noise around the least-regularised fit of the sweep. A bin
// with a large mean contributes 1; a nearly empty bin, which carries almost no
// information, contributes almost nothing. S grows with λ, so the largest
// acceptable λ is found by bisection in log λ between the sweep's last
// acceptable point and the next one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <Eigen/Dense>

#include "core/core_settings.h"
#include "core/kernel.h"
#include "core/lcurve.h"
#include "core/run_control.h"

namespace velorin::core {

// The texts of the rules, as files, JSON and messages carry them.
inline constexpr std::string_view LAMBDA_RULE_LCURVE = "lcurve";            // the L-curve corner (the default)
inline constexpr std::string_view LAMBDA_RULE_DISCREPANCY = "discrepancy";  // the largest λ within the noise

// The rule a text names; nullopt for any other text.
std::optional<LambdaRule> parse_lambda_rule(std::string_view text);
std::string_view lambda_rule_text(LambdaRule rule);

// One record's fit problem, as the analysis prepared it (N bins, M rates). Views
// only: everything must outlive the object.
struct DiscrepancyProblem {
    const CoreSettings& settings;           // fit_method, the Poisson floors and the solvers' settings
    const ConvolutionKernel& A;             // N × M
    const Eigen::VectorXd& signal_counts;   // counts, raw − background
    const Eigen::VectorXd& raw_counts;      // counts, raw decay of the fit window
    double background = 0.0;                // counts per bin subtracted
    double background_variance = 0.0;       // variance of the background mean (enters σ²)
    const Eigen::VectorXd& poisson_weights; // 1/σ per bin, σ² = max(max(raw, 0) + background_variance, floor)
    double alpha_scale = 1.0;               // counts, penalty scale
    const Eigen::MatrixXd& D2;              // (M − 2) × M second differences
};

// The misfit statistic S of amplitudes α (counts, M values):
//   poisson_mle: the summed Poisson deviance 2·Σ [y ln(y/μ) − (y − μ)], μ = A·α + background;
//   poisson_wls and unweighted_nnls: χ² = Σ ((A·α − signal)_i / σ_i)², σ the Poisson
//   estimate from the counts (for unweighted_nnls the same estimate, although
//   its fit does not weight).
double discrepancy_statistic(const DiscrepancyProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& alpha);

// N_eff: Σ_i E[S_i] over the fitted bins, with y_i ~ Poisson(μ_i), μ = A·α + background
// (floored at poisson_mu_floor), S_i bin i's term of discrepancy_statistic.
double discrepancy_effective_bins(const DiscrepancyProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& alpha);

// N_eff + 2·√(2·N_eff): the statistic's expectation plus two of its standard
// deviations, treating it as χ² with N_eff degrees of freedom.
double discrepancy_threshold(double effective_bins);

// How the rule ended.
enum class DiscrepancyOutcome {
    bracketed,        // a sweep point is acceptable and a larger one is not: bisected between them
    all_acceptable,   // even the largest λ of the sweep is acceptable: that λ is taken
    none_acceptable,  // even the smallest λ of the sweep is not: that λ is taken, with a warning
};

struct DiscrepancyChoice {
    double lambda = 0.0;              // the chosen λ
    Eigen::VectorXd alpha;            // its amplitudes (M values ≥ 0)
    double statistic = 0.0;           // S at lambda
    double effective_bins = 0.0;      // N_eff
    double threshold = 0.0;           // N_eff + 2·√(2·N_eff)
    DiscrepancyOutcome outcome = DiscrepancyOutcome::bracketed;
    // The bracket's unacceptable end when bracketed: the smallest λ known to
    // fail, with its statistic (> threshold). Absent otherwise.
    std::optional<double> lambda_above;
    std::optional<double> statistic_above;
    std::int64_t solves = 0;          // solves of the bisection (beyond the sweep)
};

// Bisections stop when the bracket spans at most this many decades of λ
// (a 1.2 % step in λ, far below what moves a lifetime).
inline constexpr double DISCREPANCY_LOG10_TOLERANCE = 0.005;
// A bound on the bisections however wide the bracket (2^-60 of any span).
inline constexpr int DISCREPANCY_MAX_BISECTIONS = 60;

// The discrepancy rule after an L-curve sweep: `lambda_values` ascending (at
// least one), `sweep` the sweep's solutions for them (its Newton workspace is
// reused). N_eff is taken at the smallest λ's solution. The bisection halves
// [λ_lo, λ_hi] in log λ until the span is within DISCREPANCY_LOG10_TOLERANCE,
// each solve warm-started from the acceptable end's amplitudes; its steps are
// fixed by the numbers alone, so the choice is the same bit for bit whatever
// the thread count. Writes one line per bisection and the decision (which
// rule, the statistic, N_eff and the threshold; a warning when no λ is
// acceptable) to control's log. Solver failures and CancelledError propagate.
DiscrepancyChoice choose_discrepancy_lambda(const DiscrepancyProblem& problem, const Eigen::VectorXd& lambda_values,
                                            LCurveNorms& sweep, const RunControl& control = {});

namespace internal {

// E[d(y, μ)] for y ~ Poisson(μ), d(y, μ) = 2[y ln(y/μ) − (y − μ)] (2μ at y = 0).
// 1 + 1/(6μ) + O(μ⁻²) for large μ, 2μ·ln(1/μ) + O(μ) for small. μ ≤ 0 gives 0.
double expected_bin_deviance(double mu);

// E[(y − μ)² / max(y + variance_offset, variance_floor)] for y ~ Poisson(μ):
// the expectation of one bin's χ² term with σ² estimated from the count itself.
double expected_bin_chi_square(double mu, double variance_offset, double variance_floor);

}  // namespace internal

}  // namespace velorin::core
