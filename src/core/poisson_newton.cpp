// SPDX-License-Identifier: MIT
#include "core/poisson_newton.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/errors.h"
#include "common/format.h"
#include "core/fit_statistics.h"
#include "core/nnls.h"

namespace velorin::core {

namespace {

struct Point {
    Eigen::VectorXd beta;
    Eigen::VectorXd mu;
    Eigen::VectorXd gradient;
    Eigen::VectorXd data_gradient;  // s·Aᵀ·2c(1 − y/μ), the data term's part of the gradient
    double f = 0.0;
};

Point evaluate(const PoissonNewtonProblem& p, Eigen::VectorXd beta) {
    Point pt;
    pt.mu = poisson_mean_from_signal(p.A->apply(p.s * beta), p.background, p.mu_floor);
    const Eigen::VectorXd d2_beta = (*p.D2) * beta;
    const double lambda2 = p.lambda * p.lambda;
    pt.f = p.c * poisson_deviance(p.y, pt.mu, p.mu_floor) + lambda2 * d2_beta.squaredNorm();
    const Eigen::VectorXd dev_grad = 2.0 * p.c * (1.0 - p.y.array() / pt.mu.array()).matrix();
    pt.data_gradient = p.s * p.A->apply_transpose(dev_grad);
    pt.gradient = pt.data_gradient + 2.0 * lambda2 * (p.D2->transpose() * d2_beta);
    pt.beta = std::move(beta);
    return pt;
}

// max_j |P∇f_j| / scale_j (see the header).
// The data part s·Aᵀ·2c(1 + y/μ) = s·(4c·Aᵀ1) − s·Aᵀ·2c(1 − y/μ) reuses the
// gradient's own product (both terms are sums of non-negative A entries times
// bounded factors, so nothing cancels beyond round-off of the larger one).
double gradient_ratio(const PoissonNewtonProblem& p, const Point& pt, const Eigen::VectorXd& column_sums) {
    const Eigen::VectorXd data_scale = (4.0 * p.c * p.s) * column_sums - pt.data_gradient;
    const Eigen::VectorXd penalty_scale =
        2.0 * p.lambda * p.lambda * (p.D2->cwiseAbs().transpose() * ((*p.D2) * pt.beta).cwiseAbs());
    double worst = 0.0;
    for (Eigen::Index j = 0; j < pt.beta.size(); ++j) {
        const double g = pt.gradient(j);
        const double projected = pt.beta(j) > 0.0 ? std::abs(g) : std::max(-g, 0.0);
        const double scale = data_scale(j) + penalty_scale(j);
        if (projected == 0.0) continue;
        worst = std::max(worst, scale > 0.0 ? projected / scale : std::numeric_limits<double>::infinity());
    }
    return worst;
}

Eigen::MatrixXd data_hessian(const PoissonNewtonProblem& p, const Eigen::VectorXd& mu) {
    const Eigen::VectorXd w = (2.0 * p.c * p.y.array() / mu.array().square()).matrix();
    return (p.s * p.s) * p.A->weighted_gram(w);
}

// The model step with z_A = 0 off the free set: H_FF·d_F = −g_F − H_FA·d_A,
// d_A = −β_A.
Eigen::VectorXd free_set_step(const Eigen::MatrixXd& H, const Point& cur, const std::vector<Eigen::Index>& free) {
    const Eigen::Index m = cur.beta.size();
    Eigen::VectorXd d = -cur.beta;
    if (free.empty()) return d;
    std::vector<char> is_free(static_cast<std::size_t>(m), 0);
    for (const Eigen::Index j : free) is_free[static_cast<std::size_t>(j)] = 1;
    const auto k = static_cast<Eigen::Index>(free.size());
    Eigen::MatrixXd hff(k, k);
    Eigen::VectorXd b(k);
    for (Eigen::Index a = 0; a < k; ++a) {
        const Eigen::Index ja = free[static_cast<std::size_t>(a)];
        double rhs_a = -cur.gradient(ja);
        for (Eigen::Index j = 0; j < m; ++j) {
            if (!is_free[static_cast<std::size_t>(j)]) rhs_a += H(ja, j) * cur.beta(j);
        }
        b(a) = rhs_a;
        for (Eigen::Index c = 0; c < k; ++c) hff(a, c) = H(ja, free[static_cast<std::size_t>(c)]);
    }
    // Symmetric diagonal scaling: the columns' curvatures span many
    // decades, and unscaled the factorisation loses the small ones.
    const Eigen::VectorXd scale =
        hff.diagonal().cwiseAbs().cwiseMax(std::numeric_limits<double>::min()).cwiseSqrt().cwiseInverse();
    const Eigen::MatrixXd hs = scale.asDiagonal() * hff * scale.asDiagonal();
    Eigen::LLT<Eigen::MatrixXd> fac;
    for (double shift = 1e-14; shift <= 1e-6; shift *= 100.0) {
        fac.compute(hs + Eigen::MatrixXd(Eigen::VectorXd::Constant(k, shift).asDiagonal()));
        if (fac.info() == Eigen::Success) break;
    }
    Eigen::VectorXd df = scale.asDiagonal() * fac.solve(scale.asDiagonal() * b);
    // One step of refinement against the unscaled system.
    df += scale.asDiagonal() * fac.solve(scale.asDiagonal() * (b - hff * df));
    for (Eigen::Index a = 0; a < k; ++a) d(free[static_cast<std::size_t>(a)]) = df(a);
    return d;
}

// Whether β + d (d from free_set_step on `free`) is the model's minimiser over
// z ≥ 0: positive on the free set, and the model gradient g + H·d ≥ 0 off it,
// up to the round-off of that gradient's terms.
bool model_minimiser(const Eigen::MatrixXd& H, const Point& cur, const std::vector<Eigen::Index>& free,
                     const Eigen::VectorXd& d) {
    const Eigen::Index m = cur.beta.size();
    if (!d.allFinite()) return false;
    std::vector<char> is_free(static_cast<std::size_t>(m), 0);
    for (const Eigen::Index j : free) {
        is_free[static_cast<std::size_t>(j)] = 1;
        if (!(cur.beta(j) + d(j) > 0.0)) return false;
    }
    const Eigen::VectorXd hd = H * d;
    const Eigen::VectorXd hd_abs = H.cwiseAbs() * d.cwiseAbs();
    for (Eigen::Index j = 0; j < m; ++j) {
        if (is_free[static_cast<std::size_t>(j)]) continue;
        const double model_gradient = cur.gradient(j) + hd(j);
        if (model_gradient < -1e-12 * (std::abs(cur.gradient(j)) + hd_abs(j))) return false;
    }
    return true;
}

}  // namespace

PoissonNewtonResult minimize_poisson_newton(const PoissonNewtonProblem& p, const Eigen::VectorXd& beta0,
                                            int max_iterations, PoissonNewtonWorkspace* workspace,
                                            const RunControl* control, const Eigen::VectorXd* known_point) {
    const Eigen::Index m = beta0.size();
    PoissonNewtonWorkspace local;
    PoissonNewtonWorkspace& ws = workspace != nullptr ? *workspace : local;

    PoissonNewtonResult out;
    Point cur = evaluate(p, beta0.cwiseMax(0.0));
    out.evaluations = 1;
    if (!std::isfinite(cur.f) || !cur.gradient.allFinite()) {
        throw InvalidValueError("Poisson MLE: the objective or its gradient is NaN or infinite at the start.");
    }
    if (ws.column_sums.size() != m) ws.column_sums = p.A->column_sums();
    if (ws.penalty_gram.rows() != m) {
        const Eigen::SparseMatrix<double> d2 = p.D2->sparseView();
        ws.penalty_gram = (d2.transpose() * d2).pruned();
    }
    const double penalty_factor = 2.0 * p.lambda * p.lambda;
    bool fresh = false;  // the kept data Hessian was built at the current point
    if (ws.data_hessian.rows() != m) {
        ws.data_hessian = data_hessian(p, cur.mu);
        ++ws.gram_products;
        fresh = true;
    }

    double ratio = gradient_ratio(p, cur, ws.column_sums);
    std::vector<Eigen::Index> free_guess;  // the last step's free set
    bool have_free_guess = false;
    if (known_point != nullptr && known_point->size() == m && ratio > POISSON_NEWTON_GRADIENT_TOLERANCE &&
        max_iterations > 0) {
        Point trial = evaluate(p, known_point->cwiseMax(0.0));
        ++out.evaluations;
        const double predicted = cur.gradient.dot(trial.beta - cur.beta);
        if (std::isfinite(trial.f) && trial.f <= cur.f + 1e-4 * predicted) {
            ++out.iterations;
            cur = std::move(trial);
            ratio = gradient_ratio(p, cur, ws.column_sums);
            fresh = false;
        }
    }
    for (;;) {
        if (ratio <= POISSON_NEWTON_GRADIENT_TOLERANCE) {
            out.success = true;
            out.message = "CONVERGENCE: PROJECTED GRADIENT BELOW TOLERANCE";
            break;
        }
        if (out.iterations >= max_iterations) {
            out.message = velorin::format("STOP: ITERATION LIMIT {} REACHED (projected gradient {:.3e} of its scale)",
                                          max_iterations, ratio);
            break;
        }
        if (control != nullptr) throw_if_cancelled(*control);

        // The Newton step with the bounds inside it: the quadratic model
        // gᵀ(z − β) + ½(z − β)ᵀH(z − β) minimised over z ≥ 0. Its minimiser is
        // unique (H definite); on a free set F with z_A = 0 elsewhere it is the
        // solution of H_FF·d_F = −g_F − H_FA·d_A (d_A = −β_A), and that point is
        // the minimiser exactly when z_F > 0 and the model's gradient on A is
        // ≥ 0. The previous step's free set is tried first: near the optimum and
        // along a warm-started sweep it rarely changes, and checking it costs one
        // free-set solve instead of a factorisation of the whole model and an
        // active-set solve.
        Eigen::MatrixXd H = ws.data_hessian;
        H += penalty_factor * ws.penalty_gram;
        if (!have_free_guess) {
            free_guess.clear();
            for (Eigen::Index j = 0; j < m; ++j) {
                if (cur.beta(j) > 0.0) free_guess.push_back(j);
            }
            have_free_guess = true;
        }
        Eigen::VectorXd d = free_set_step(H, cur, free_guess);
        if (!model_minimiser(H, cur, free_guess, d)) {
            // The free set changed: the model's minimiser by the exact active-set
            // method. With H = UᵀU the model is the NNLS problem
            // min ‖U·z − U⁻ᵀ(H·β − g)‖², warm-started from β; so the step knows
            // which amplitudes stay at zero instead of finding out one line
            // search at a time.
            // A diagonal shift relative to each curvature keeps the factorisation
            // definite where round-off makes the nearly singular model indefinite
            // (λ → 0, bins without counts); it grows only as far as needed.
            Eigen::LLT<Eigen::MatrixXd> llt;
            for (double shift = 1e-14; shift <= 1e-6; shift *= 100.0) {
                llt.compute(H + Eigen::MatrixXd((shift * H.diagonal().cwiseAbs()).asDiagonal()));
                if (llt.info() == Eigen::Success) break;
            }
            if (llt.info() != Eigen::Success) {
                out.message = "ABNORMAL: THE NEWTON MODEL IS NOT POSITIVE DEFINITE";
                break;
            }
            Eigen::MatrixXd upper = llt.matrixU();
            Eigen::VectorXd rhs = llt.matrixU().transpose().solve(H * cur.beta - cur.gradient);
            const Eigen::VectorXd z = solve_lawson_hanson(std::move(upper), std::move(rhs), 0, &cur.beta, control).x;
            // The QP's right-hand side carries H·β, far larger than g near the
            // optimum, so its solution is accurate in its active set but not in
            // the step: the step on its free set is solved again from g itself.
            free_guess.clear();
            for (Eigen::Index j = 0; j < m; ++j) {
                if (z(j) > 0.0) free_guess.push_back(j);
            }
            d = free_set_step(H, cur, free_guess);
        }

        // Projected backtracking (Armijo on the projected path). A decrease below
        // the objective's round-off counts as no increase.
        const double noise = 1e-13 * std::abs(cur.f);
        double t = 1.0;
        bool accepted = false;
        Point trial;
        for (int back = 0; back < 60; ++back, t *= 0.5) {
            trial = evaluate(p, (cur.beta + t * d).cwiseMax(0.0));  // z ≥ 0: the path stays feasible
            ++out.evaluations;
            if (!std::isfinite(trial.f)) continue;
            const double predicted = cur.gradient.dot(trial.beta - cur.beta);
            if (trial.f <= cur.f + 1e-4 * predicted || (t == 1.0 && trial.f <= cur.f + noise && predicted <= 0.0)) {
                accepted = true;
                break;
            }
        }
        if (!accepted) {
            if (!fresh) {
                ws.data_hessian = data_hessian(p, cur.mu);
                ++ws.gram_products;
                fresh = true;
                continue;
            }
            out.message = velorin::format(
                "ABNORMAL: LINE SEARCH FAILED (projected gradient {:.3e} of its scale)", ratio);
            break;
        }
        ++out.iterations;
        const double previous = ratio;
        cur = std::move(trial);
        ratio = gradient_ratio(p, cur, ws.column_sums);
        // A kept Hessian that no longer gives fast steps is rebuilt here.
        fresh = false;
        if ((t < 1.0 || ratio > 0.1 * previous) && ratio > POISSON_NEWTON_GRADIENT_TOLERANCE) {
            ws.data_hessian = data_hessian(p, cur.mu);
            ++ws.gram_products;
            fresh = true;
        }
    }
    out.gradient_ratio = ratio;
    out.f = cur.f;
    out.beta = std::move(cur.beta);
    return out;
}

}  // namespace velorin::core
