// SPDX-License-Identifier: MIT
// The likelihood at every λ from 1e-3 to 1e3, on every real record (when the
// fixtures folder has it) and on simulated short records inside a long
// histogram: each solve, cold and warm-started along a high-to-low sweep as
// the L-curve runs it, meets the projected-gradient rule, checked here from the
// objective's own gradient, within a bounded number of Newton steps.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/format.h"
#include "core/amplitude_solvers.h"
#include "core/core_settings.h"
#include "core/fit_statistics.h"
#include "core/lcurve.h"
#include "core/poisson_newton.h"
#include "support/mle_records.h"

namespace velorin::test {
namespace {

// Newton steps a solve may take: a cold solve from the NNLS start, and a solve
// of the sweep started at the previous λ's optimum.
constexpr int kColdSteps = 12;
constexpr int kSweptSteps = 10;

// The record's settings. The iteration limit stays a guard far above the
// bounds, so a stall shows as a failed row, not a hang.
core::CoreSettings test_settings(const MleRecord& r) {
    core::CoreSettings p = r.settings;
    p.poisson_mle_maxiter = 100;
    return p;
}

// max_j |P∇f_j| / scale_j at α, with ∇f from the objective itself and
// scale_j = s·(Aᵀ·2c(1 + y/μ))_j + 2λ²·(|D2|ᵀ|D2·β|)_j, β = α/s.
double projected_gradient_ratio(const core::CoreSettings& p, const MleProblem& pr, double lambda,
                                const Eigen::VectorXd& alpha) {
    const Eigen::VectorXd y = pr.prepared.raw_counts.cwiseMax(0.0);
    const double s = core::regularization_scale(p, pr.alpha_scale);
    const double c = core::poisson_objective_scale(p, y);
    const Eigen::VectorXd beta = alpha / s;
    Eigen::VectorXd g;
    core::internal::poisson_mle_objective(*pr.A, y, pr.prepared.background, pr.D2, lambda, s, c, p.poisson_mu_floor,
                                          beta, &g);
    const Eigen::VectorXd mu =
        core::poisson_mean_from_signal(pr.A->apply(alpha), pr.prepared.background, p.poisson_mu_floor);
    const Eigen::VectorXd scale =
        s * pr.A->apply_transpose(2.0 * c * (1.0 + y.array() / mu.array()).matrix()) +
        2.0 * lambda * lambda * (pr.D2.cwiseAbs().transpose() * (pr.D2 * beta).cwiseAbs());
    double worst = 0.0;
    for (Eigen::Index j = 0; j < beta.size(); ++j) {
        if (beta(j) < 0.0) return std::numeric_limits<double>::infinity();
        const double projected = beta(j) > 0.0 ? std::abs(g(j)) : std::max(-g(j), 0.0);
        worst = std::max(worst, projected / scale(j));
    }
    return worst;
}

void expect_certified(const core::CoreSettings& p, const MleProblem& pr, double lambda,
                      const core::PoissonMleSolution& sol, int max_steps) {
    EXPECT_TRUE(sol.outcome.success) << sol.outcome.message;
    EXPECT_LE(sol.outcome.gradient_ratio, core::POISSON_NEWTON_GRADIENT_TOLERANCE);
    // The solver's own ratio up to the round-off of a differently summed scale.
    EXPECT_LE(projected_gradient_ratio(p, pr, lambda, sol.alpha), 1.001 * core::POISSON_NEWTON_GRADIENT_TOLERANCE);
    EXPECT_LE(sol.outcome.nit, max_steps);
}

// One row per record and λ: a cold solve at each decade, then the sweep over
// half decades from 1e3 down to 1e-3, sharing one workspace.
void check_lambda_table(const MleRecord& r) {
    const core::CoreSettings p = test_settings(r);
    const MleProblem pr = build_mle_problem(r, p);
    const Eigen::VectorXd& raw = pr.prepared.raw_counts;
    const double background = pr.prepared.background;
    std::string steps = r.name + ": Newton steps, cold";
    for (const double lambda : {1e-3, 1e-2, 1e-1, 1.0, 1e1, 1e2, 1e3}) {
        SCOPED_TRACE(velorin::format("{}, cold solve at λ {}", r.name, lambda));
        const core::PoissonMleSolution sol = core::solve_poisson_mle(p, *pr.A, raw, background, pr.D2, lambda,
                                                                     pr.alpha_scale);
        expect_certified(p, pr, lambda, sol, kColdSteps);
        steps += velorin::format(" {}", sol.outcome.nit);
    }
    steps += "; swept";
    const Eigen::VectorXd grid = core::lcurve_lambda_grid(1e-3, 1e3, 13);
    core::PoissonNewtonWorkspace workspace;
    Eigen::VectorXd warm;
    for (Eigen::Index i = grid.size() - 1; i >= 0; --i) {
        SCOPED_TRACE(velorin::format("{}, swept solve at λ {}", r.name, grid[i]));
        const core::PoissonMleSolution sol =
            core::solve_poisson_mle(p, *pr.A, raw, background, pr.D2, grid[i], pr.alpha_scale,
                                    warm.size() > 0 ? &warm : nullptr, &workspace);
        expect_certified(p, pr, grid[i], sol, warm.size() > 0 ? kSweptSteps : kColdSteps);
        steps += velorin::format(" {}", sol.outcome.nit);
        warm = sol.alpha;
    }
    std::printf("%s\n", steps.c_str());
}

TEST(PoissonMleSweep, ShortRecordsInALongHistogramReachTheRuleAtEveryLambda) {
    for (const MleRecord& r : simulated_mle_records()) check_lambda_table(r);
}

TEST(PoissonMleSweep, RealRecordsReachTheRuleAtEveryLambda) {
    std::vector<std::string> missing;
    const std::vector<MleRecord> records = real_mle_records(VELORIN_FIXTURES_DIR, &missing);
    for (const MleRecord& r : records) check_lambda_table(r);
    std::string absent;
    for (const std::string& name : missing) absent += velorin::format(" {}", name);
    if (records.empty()) GTEST_SKIP() << "No real record found in " << VELORIN_FIXTURES_DIR;
    if (!missing.empty()) std::printf("Not found in %s, not checked:%s\n", VELORIN_FIXTURES_DIR, absent.c_str());
}

}  // namespace
}  // namespace velorin::test
