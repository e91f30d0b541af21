// SPDX-License-Identifier: MIT
#include "core/lambda_rule.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/format.h"
#include "core/amplitude_solvers.h"
#include "core/fit_methods.h"
#include "core/fit_statistics.h"

namespace velorin::core {

// Only an exact match of either name is accepted; any other text, including different case, gives
// nullopt.
std::optional<LambdaRule> parse_lambda_rule(std::string_view text) {
    if (text == LAMBDA_RULE_LCURVE) return LambdaRule::lcurve;
    if (text == LAMBDA_RULE_DISCREPANCY) return LambdaRule::discrepancy;
    return std::nullopt;
}

std::string_view lambda_rule_text(LambdaRule rule) {
    switch (rule) {
        case LambdaRule::lcurve:
            return LAMBDA_RULE_LCURVE;
        case LambdaRule::discrepancy:
            return LAMBDA_RULE_DISCREPANCY;
    }
    // Reached only for a value outside the enumerators; it falls back to the L-curve text.
    return LAMBDA_RULE_LCURVE;
}

namespace internal {

namespace {

// Above this mean the expectations take their large-μ expansions: the series
// would need tens of thousands of terms per bin and the expansions are exact
// to far below 1e-8 there.
constexpr double kSeriesMeanLimit = 1e4;

// E[f(y)] for y ~ Poisson(μ): the terms within 12 standard deviations (+12) of
// the mode, the probabilities by recursion from the mode's, summed upwards and
// then downwards. A fixed order of fixed operations: the same bits every run.
template <typename F>
double poisson_expectation(double mu, const F& f) {
    // When μ ≤ 0 or μ is NaN, every draw is 0, so the expectation is f(0).
    if (!(mu > 0.0)) return f(0.0);
    const double mode = std::floor(mu);
    // Example: μ = 100 gives width ceil(120 + 12) = 132, so the terms from max(0, 100 − 132) = 0
    // to 232.
    const double width = std::ceil(12.0 * std::sqrt(mu) + 12.0);
    const double lowest = std::max(0.0, mode - width);
    const double highest = mode + width;
    // Computed in log space so that μ^k and k! cannot overflow for large modes.
    const double p_mode = std::exp(mode * std::log(mu) - mu - std::lgamma(mode + 1.0));
    double sum = p_mode * f(mode);
    double p = p_mode;
    // Upward recursion p(k) = p(k−1)·μ/k.
    for (double k = mode + 1.0; k <= highest; k += 1.0) {
        p *= mu / k;
        sum += p * f(k);
    }
    p = p_mode;
    // Downward recursion p(k−1) = p(k)·k/μ; the loop stops at k = lowest + 1, so the last term
    // added is f(lowest).
    for (double k = mode; k > lowest; k -= 1.0) {
        p *= k / mu;  // p(k − 1)
        sum += p * f(k - 1.0);
    }
    return sum;
}

}  // namespace

double expected_bin_deviance(double mu) {
    if (!(mu > 0.0)) return 0.0;
    if (mu > kSeriesMeanLimit) return 1.0 + 1.0 / (6.0 * mu) + 1.0 / (6.0 * mu * mu);
    // As y → 0, y·log(y/μ) → 0, so an empty bin contributes 2μ.
    return poisson_expectation(mu, [mu](double y) { return y > 0.0 ? 2.0 * (y * std::log(y / mu) - (y - mu)) : 2.0 * mu; });
}

double expected_bin_chi_square(double mu, double variance_offset, double variance_floor) {
    if (!(mu > 0.0)) return 0.0;
    if (mu > kSeriesMeanLimit) {
        // (y − μ)²/(a + δ), δ = y − μ, a = μ + offset, expanded to third order in δ/a.
        const double a = mu + variance_offset;
        // For μ = 1e5 and an offset of 0, this gives 1 − 1e-5 + 3e-5 ≈ 1.00002.
        return mu / a - mu / (a * a) + (3.0 * mu * mu + mu) / (a * a * a);
    }
    return poisson_expectation(mu, [=](double y) {
        const double r = y - mu;
        // The denominator uses the observed y plus the offset, raised to variance_floor, so an
        // empty bin is divided by the floor rather than by the offset alone.
        return r * r / std::max(y + variance_offset, variance_floor);
    });
}

}  // namespace internal

namespace {

// Only the Poisson MLE is judged by the deviance; the other methods use the weighted χ² below.
bool is_deviance(const CoreSettings& p) { return p.fit_method == FitMethod::poisson_mle; }

std::string_view statistic_name(const CoreSettings& p) {
    switch (p.fit_method) {
        case FitMethod::poisson_mle:
            return "deviance";
        case FitMethod::poisson_wls:
            return "χ²";
        case FitMethod::unweighted_nnls:
            return "χ² (Poisson σ)";
    }
    return "χ²";
}

}  // namespace

double discrepancy_statistic(const DiscrepancyProblem& q, const Eigen::Ref<const Eigen::VectorXd>& alpha) {
    const CoreSettings& p = q.settings;
    const Eigen::VectorXd model = q.A.apply(alpha);
    // The deviance is taken against the raw counts, with the model turned into a Poisson mean that
    // includes the background and the floor.
    if (is_deviance(p)) {
        return poisson_deviance(q.raw_counts, poisson_mean_from_signal(model, q.background, p.poisson_mu_floor),
                                p.poisson_mu_floor);
    }
    // The weights multiply the residual before squaring, so they act as 1/σ against the
    // background-subtracted signal counts.
    return ((model - q.signal_counts).array() * q.poisson_weights.array()).matrix().squaredNorm();
}

// N_eff sums each bin's expected statistic at the model mean: large means contribute about 1 each,
// and nearly empty bins contribute less.
double discrepancy_effective_bins(const DiscrepancyProblem& q, const Eigen::Ref<const Eigen::VectorXd>& alpha) {
    const CoreSettings& p = q.settings;
    const Eigen::VectorXd mu = poisson_mean_from_signal(q.A.apply(alpha), q.background, p.poisson_mu_floor);
    double sum = 0.0;
    for (Eigen::Index i = 0; i < mu.size(); ++i) {
        sum += is_deviance(p) ? internal::expected_bin_deviance(mu[i])
                              : internal::expected_bin_chi_square(mu[i], q.background_variance,
                                                                  p.poisson_variance_floor);
    }
    return sum;
}

double discrepancy_threshold(double effective_bins) {
    // Example: N_eff = 1000 gives 1000 + 2·√2000 ≈ 1089.4; a negative N_eff is clamped inside the
    // root.
    return effective_bins + 2.0 * std::sqrt(2.0 * std::max(effective_bins, 0.0));
}

DiscrepancyChoice choose_discrepancy_lambda(const DiscrepancyProblem& q, const Eigen::VectorXd& lambda_values,
                                            LCurveNorms& sweep, const RunControl& control) {
    const CoreSettings& p = q.settings;
    const Eigen::Index n = lambda_values.size();
    const std::string_view name = statistic_name(p);

    DiscrepancyChoice out;
    // sweep.solutions line up with lambda_values; the front entry is the fit at the smallest λ, as
    // the log line states.
    out.effective_bins = discrepancy_effective_bins(q, sweep.solutions.front());
    out.threshold = discrepancy_threshold(out.effective_bins);
    const double slack = out.threshold - out.effective_bins;

    Eigen::VectorXd statistic(n);
    for (Eigen::Index i = 0; i < n; ++i) statistic[i] = discrepancy_statistic(q, sweep.solutions[static_cast<std::size_t>(i)]);
    control.log_line(velorin::format("\n[λ rule: discrepancy]  {} must be ≤ N_eff + 2·√(2·N_eff) = {:.1f} + {:.1f} "
                                     "(N_eff from the smallest λ's fit)",
                                     name, out.effective_bins, slack));

    // The largest acceptable sweep point; the next one up closes the bracket.
    Eigen::Index last_ok = -1;
    // Scanning every point keeps the last acceptable one even when a smaller λ in between fails.
    for (Eigen::Index i = 0; i < n; ++i)
        if (statistic[i] <= out.threshold) last_ok = i;

    const auto take_sweep_point = [&](Eigen::Index i) {
        out.lambda = lambda_values[i];
        out.statistic = statistic[i];
        out.alpha = sweep.solutions[static_cast<std::size_t>(i)];
    };
    // No point is acceptable, so the smallest λ's fit is reported with a warning.
    if (last_ok < 0) {
        take_sweep_point(0);
        out.outcome = DiscrepancyOutcome::none_acceptable;
        control.log_line(velorin::format(
            "  [λ rule warning] No λ of the L-curve fits within the noise: {} {:.1f} > {:.1f} + {:.1f} even at the "
            "smallest λ = {:.4g}; taking that λ. The model may not describe the record (IRF, offset, rise time, "
            "background), or lambda_min is too large.",
            name, out.statistic, out.effective_bins, slack, out.lambda));
        return out;
    }
    // Every point is acceptable, so there is no bracket, and the largest λ is taken.
    if (last_ok == n - 1) {
        take_sweep_point(n - 1);
        out.outcome = DiscrepancyOutcome::all_acceptable;
        control.log_line(velorin::format(
            "→ λ rule discrepancy: every λ of the L-curve fits within the noise ({} {:.1f} ≤ {:.1f} + {:.1f} at the "
            "largest λ = {:.4g}); taking the largest. A larger lambda_max may smooth further.",
            name, out.statistic, out.effective_bins, slack, out.lambda));
        return out;
    }

    const bool mle = is_deviance(p);
    // For least squares, the weighted QR reduction is built once here and reused by every
    // bisection solve; the MLE path needs none.
    const LeastSquaresReduction* reduction =
        mle ? nullptr : &reduce_nnls_data(p, q.A, q.signal_counts, &q.poisson_weights);
    // Bisection runs in log10 λ. lo stays at an acceptable λ and hi at one that failed.
    double lo = std::log10(lambda_values[last_ok]);
    double hi = std::log10(lambda_values[last_ok + 1]);
    double lambda_hi = lambda_values[last_ok + 1];
    double s_hi = statistic[last_ok + 1];
    // Starting from the last acceptable sweep point means out always holds an acceptable fit, and
    // its α warm-starts the first solve.
    take_sweep_point(last_ok);
    // The number of halvings needed to narrow the bracket below the tolerance, clamped: a
    // one-decade bracket with a tolerance of 0.01 needs ceil(log2 100) = 7. A bracket already
    // narrower than the tolerance gives 0.
    const auto steps = static_cast<std::int64_t>(
        std::clamp(std::ceil(std::log2((hi - lo) / DISCREPANCY_LOG10_TOLERANCE)), 0.0,
                   static_cast<double>(DISCREPANCY_MAX_BISECTIONS)));
    for (std::int64_t k = 1; k <= steps; ++k) {
        throw_if_cancelled(control);
        control.report("λ rule", k - 1, steps);
        const double mid = 0.5 * (lo + hi);
        const double lambda = std::pow(10.0, mid);
        // Each solve warm-starts from the latest accepted α.
        Eigen::VectorXd alpha =
            mle ? solve_poisson_mle(p, q.A, q.raw_counts, q.background, q.D2, lambda, q.alpha_scale, &out.alpha,
                                    &sweep.newton, &control)
                      .alpha
                : solve_nnls(p, *reduction, q.D2, lambda, q.alpha_scale, &out.alpha, &control);
        const double s = discrepancy_statistic(q, alpha);
        const bool ok = s <= out.threshold;
        control.log_line(velorin::format("  [{:>2d}/{}]  λ = {:.4e}  │  {} = {:.1f}  {}", k, steps, lambda, name, s,
                                         ok ? "≤ bound" : "> bound"));
        // An acceptable midpoint raises lo and becomes the result; a failing one lowers hi and is
        // kept as the bracket's upper side.
        if (ok) {
            lo = mid;
            out.lambda = lambda;
            out.statistic = s;
            out.alpha = std::move(alpha);
        } else {
            hi = mid;
            lambda_hi = lambda;
            s_hi = s;
        }
    }
    control.report("λ rule", steps, steps);
    out.solves = steps;
    out.outcome = DiscrepancyOutcome::bracketed;
    // With 0 steps these stay at sweep point last_ok + 1, the first failing λ.
    out.lambda_above = lambda_hi;
    out.statistic_above = s_hi;
    control.log_line(velorin::format(
        "→ λ rule discrepancy: {} {:.1f} ≤ {:.1f} + {:.1f} at λ = {:.4g} (the largest λ within the noise; {} {:.1f} "
        "at λ = {:.4g})",
        name, out.statistic, out.effective_bins, slack, out.lambda, name, s_hi, *out.lambda_above));
    return out;
}

}  // namespace velorin::core
