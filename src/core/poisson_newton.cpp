// SPDX-License-Identifier: MIT
#include "core/poisson_newton.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/format.h"
#include "core/fit_statistics.h"

namespace velorin::core {

namespace {

struct Point {
    Eigen::VectorXd beta;
    Eigen::VectorXd mu;
    Eigen::VectorXd gradient;
    Eigen::VectorXd data_gradient;  // s·Aᵀ·2c(1 − y/μ), the data term's part of the gradient
    double data_term = 0.0;         // c·Dev(y, μ)
    double f = 0.0;
};

// Adds the penalty's value and gradient at pt.beta for the problem's λ.
void add_penalty(const PoissonNewtonProblem& p, Point& pt) {
    const Eigen::VectorXd d2_beta = (*p.D2) * pt.beta;
    const double lambda2 = p.lambda * p.lambda;
    pt.f = pt.data_term + lambda2 * d2_beta.squaredNorm();
    pt.gradient = pt.data_gradient + 2.0 * lambda2 * (p.D2->transpose() * d2_beta);
}

Point evaluate(const PoissonNewtonProblem& p, Eigen::VectorXd beta) {
    Point pt;
    pt.mu = poisson_mean_from_signal(p.A->apply(p.s * beta), p.background, p.mu_floor);
    pt.data_term = p.c * poisson_deviance(p.y, pt.mu, p.mu_floor);
    const Eigen::VectorXd dev_grad = 2.0 * p.c * (1.0 - p.y.array() / pt.mu.array()).matrix();
    pt.data_gradient = p.s * p.A->apply_transpose(dev_grad);
    pt.beta = std::move(beta);
    add_penalty(p, pt);
    return pt;
}

// The workspace's last point, when `beta` is it up to the round-off of
// rescaling (the caller's α = s·β divided by s again): a sweep's warm start.
// Its data term and data gradient hold for any λ; only the penalty is added.
std::optional<Point> kept_point(const PoissonNewtonProblem& p, const PoissonNewtonWorkspace& ws,
                                const Eigen::VectorXd& beta) {
    if (ws.last_beta.size() != beta.size()) return std::nullopt;
    constexpr double kRescaling = 4.0 * std::numeric_limits<double>::epsilon();
    for (Eigen::Index j = 0; j < beta.size(); ++j) {
        if (!(std::abs(beta(j) - ws.last_beta(j)) <= kRescaling * std::abs(ws.last_beta(j)))) return std::nullopt;
    }
    Point pt;
    pt.beta = ws.last_beta;
    pt.mu = ws.last_mu;
    pt.data_gradient = ws.last_data_gradient;
    pt.data_term = ws.last_data_term;
    add_penalty(p, pt);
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

// The Newton model of one run while its Hessian H = data part + 2λ²·D2ᵀD2
// stays the same (`version` changes whenever the data part is rebuilt), with
// the factorisation of the last free set's block: the free set rarely changes
// from one step to the next, and that factorisation (k³/3) was the larger part
// of a step.
struct Model {
    int version = -1;
    Eigen::MatrixXd H;
    Eigen::MatrixXd h_abs;      // |H|, for the round-off of H·d
    Eigen::VectorXd curvature;  // √|H_jj|
    std::vector<Eigen::Index> factored;  // the free set of `factor`
    Eigen::MatrixXd hff;
    Eigen::VectorXd scale;
    Eigen::LLT<Eigen::MatrixXd> factor;
};

// H·v and |H|·|v| over the columns where v is non-zero: a step is zero off
// its free set and the bounds it still has to reach.
void sparse_products(const Model& model, const Eigen::VectorXd& v, Eigen::VectorXd& hv, Eigen::VectorXd& abs_hv) {
    hv = Eigen::VectorXd::Zero(v.size());
    abs_hv = Eigen::VectorXd::Zero(v.size());
    for (Eigen::Index j = 0; j < v.size(); ++j) {
        if (v(j) == 0.0) continue;
        hv.noalias() += v(j) * model.H.col(j);
        abs_hv.noalias() += std::abs(v(j)) * model.h_abs.col(j);
    }
}

// The model step with z_A = 0 off the free set: H_FF·d_F = −g_F − H_FA·d_A,
// d_A = −β_A.
Eigen::VectorXd free_set_step(Model& model, const Point& cur, const std::vector<Eigen::Index>& free) {
    const Eigen::MatrixXd& H = model.H;
    Eigen::VectorXd d = -cur.beta;
    if (free.empty()) return d;
    const auto k = static_cast<Eigen::Index>(free.size());
    if (model.factored != free || model.hff.rows() != k) {
        model.hff.resize(k, k);
        for (Eigen::Index c = 0; c < k; ++c) {
            const Eigen::Index jc = free[static_cast<std::size_t>(c)];
            for (Eigen::Index a = 0; a < k; ++a) model.hff(a, c) = H(free[static_cast<std::size_t>(a)], jc);
        }
        // Symmetric diagonal scaling: the columns' curvatures span many
        // decades, and unscaled the factorisation loses the small ones.
        model.scale =
            model.hff.diagonal().cwiseAbs().cwiseMax(std::numeric_limits<double>::min()).cwiseSqrt().cwiseInverse();
        const Eigen::MatrixXd hs = model.scale.asDiagonal() * model.hff * model.scale.asDiagonal();
        for (double shift = 1e-14; shift <= 1e-6; shift *= 100.0) {
            model.factor.compute(hs + Eigen::MatrixXd(Eigen::VectorXd::Constant(k, shift).asDiagonal()));
            if (model.factor.info() == Eigen::Success) break;
        }
        model.factored = free;
    }
    // −g_F − H_FA·d_A = −g_F + H_FA·β_A, over the bounds not yet at zero
    // (after a full step there are none).
    std::vector<char> is_free(static_cast<std::size_t>(cur.beta.size()), 0);
    for (const Eigen::Index j : free) is_free[static_cast<std::size_t>(j)] = 1;
    Eigen::VectorXd b(k);
    for (Eigen::Index a = 0; a < k; ++a) b(a) = -cur.gradient(free[static_cast<std::size_t>(a)]);
    for (Eigen::Index j = 0; j < cur.beta.size(); ++j) {
        if (is_free[static_cast<std::size_t>(j)] || cur.beta(j) == 0.0) continue;
        for (Eigen::Index a = 0; a < k; ++a) b(a) += H(free[static_cast<std::size_t>(a)], j) * cur.beta(j);
    }
    const Eigen::VectorXd& scale = model.scale;
    Eigen::VectorXd df = scale.asDiagonal() * model.factor.solve(scale.asDiagonal() * b);
    // One step of refinement against the unscaled system.
    df += scale.asDiagonal() * model.factor.solve(scale.asDiagonal() * (b - model.hff * df));
    for (Eigen::Index a = 0; a < k; ++a) d(free[static_cast<std::size_t>(a)]) = df(a);
    return d;
}

// The Newton step with the bounds inside it: d minimising the quadratic model
// gᵀd + ½dᵀHd over β + d ≥ 0. On a free set F, with z = β + d held at 0 off it,
// the model's minimiser is free_set_step's solution, and it is the minimiser
// over z ≥ 0 exactly when z_F > 0 and the model gradient g + H·d ≥ 0 off F.
// A primal active-set method finds that F, from z = β and `free` (the last
// step's free set, updated in place) as its first guess. Every trial is solved
// from g itself, and a bound enters when its model gradient is negative beyond
// that gradient's round-off, so every gradient the stopping rule sees can
// enter. (An NNLS of the Cholesky factor instead, min ‖U·z − U⁻ᵀ(H·β − g)‖,
// tests its dual relative to ‖U⁻ᵀ(H·β − g)‖. On a short record inside a long
// histogram with large long-lifetime amplitudes that norm reached 10⁸, the
// tolerance 10⁴ times the stopping rule's; the entering gradient stayed
// hidden and the run repeated one free set to its iteration limit.)
Eigen::VectorXd model_step(Model& model, const Point& cur, std::vector<Eigen::Index>& free,
                           const RunControl* control) {
    const Eigen::Index m = cur.beta.size();
    std::vector<char> is_free(static_cast<std::size_t>(m), 0);
    for (const Eigen::Index j : free) is_free[static_cast<std::size_t>(j)] = 1;
    // z must be 0 off the free set: a backtracked step leaves bounds it was
    // taking to zero still positive.
    for (Eigen::Index j = 0; j < m; ++j) {
        if (cur.beta(j) > 0.0) is_free[static_cast<std::size_t>(j)] = 1;
    }
    const auto rebuild_free = [&] {
        free.clear();
        for (Eigen::Index j = 0; j < m; ++j) {
            if (is_free[static_cast<std::size_t>(j)]) free.push_back(j);
        }
    };
    rebuild_free();
    const Eigen::VectorXd& curvature = model.curvature;
    std::vector<char> refused(static_cast<std::size_t>(m), 0);  // entered and dropped at once (round-off)
    Eigen::Index last_entered = -1;
    Eigen::VectorXd z = cur.beta;
    Eigen::VectorXd d = free_set_step(model, cur, free);
    // Each pass either ends, adds a bound with a descent direction or drops one;
    // the limit only guards against round-off cycling.
    const Eigen::Index max_passes = 4 * m + 10;
    Eigen::VectorXd finite;  // the last finite trial step
    for (Eigen::Index pass = 0; pass < max_passes; ++pass) {
        if (!d.allFinite()) break;
        finite = d;
        if (control != nullptr) throw_if_cancelled(*control);
        // Move from z toward β + d as far as the bounds allow.
        double step = 1.0;
        Eigen::Index blocking = -1;
        for (const Eigen::Index j : free) {
            const double target = cur.beta(j) + d(j);
            if (target > 0.0) continue;
            // z(j) ≥ 0 ≥ target; an entering bound (z(j) = 0) blocks at once.
            const double ratio = z(j) > 0.0 ? z(j) / (z(j) - target) : 0.0;
            if (blocking < 0 || ratio < step) {
                step = ratio;
                blocking = j;
            }
        }
        if (blocking >= 0) {
            for (const Eigen::Index j : free) {
                z(j) += step * (cur.beta(j) + d(j) - z(j));
                if (!(z(j) > 0.0)) {
                    z(j) = 0.0;
                    is_free[static_cast<std::size_t>(j)] = 0;
                }
            }
            z(blocking) = 0.0;
            is_free[static_cast<std::size_t>(blocking)] = 0;
            if (blocking == last_entered && step == 0.0) refused[static_cast<std::size_t>(blocking)] = 1;
            last_entered = -1;
            rebuild_free();
            d = free_set_step(model, cur, free);
            continue;
        }
        for (const Eigen::Index j : free) z(j) = cur.beta(j) + d(j);
        // The model's minimiser on this free set; the most negative model
        // gradient per unit curvature off it enters.
        Eigen::VectorXd hd, abs_hd;
        sparse_products(model, d, hd, abs_hd);
        const Eigen::VectorXd model_gradient = cur.gradient + hd;
        const Eigen::VectorXd rounding = cur.gradient.cwiseAbs() + abs_hd;
        Eigen::Index entering = -1;
        double steepest = 0.0;
        for (Eigen::Index j = 0; j < m; ++j) {
            if (is_free[static_cast<std::size_t>(j)] || refused[static_cast<std::size_t>(j)]) continue;
            if (!(model_gradient(j) < -1e-12 * rounding(j))) continue;
            const double slope = model_gradient(j) / curvature(j);
            if (entering < 0 || slope < steepest) {
                entering = j;
                steepest = slope;
            }
        }
        if (entering < 0) break;
        is_free[static_cast<std::size_t>(entering)] = 1;
        last_entered = entering;
        rebuild_free();
        d = free_set_step(model, cur, free);
    }
    if (d.allFinite()) return d;
    if (finite.size() == m) return finite;
    // No free-set system could be solved: the diagonal model's step, kept
    // feasible, still descends.
    Eigen::VectorXd diagonal(m);
    for (Eigen::Index j = 0; j < m; ++j) {
        diagonal(j) = std::max(-cur.gradient(j) / (curvature(j) * curvature(j)), -cur.beta(j));
    }
    return diagonal;
}

// Fills what the workspace keeps across calls on one problem: the column sums,
// the penalty's Gram matrix and a data Hessian. True when the Hessian was
// built here, at `cur`.
bool prepare_workspace(const PoissonNewtonProblem& p, PoissonNewtonWorkspace& ws, const Point& cur) {
    const Eigen::Index m = cur.beta.size();
    if (ws.column_sums.size() != m) ws.column_sums = p.A->column_sums();
    if (ws.penalty_gram.rows() != m) {
        const Eigen::SparseMatrix<double> d2 = p.D2->sparseView();
        ws.penalty_gram = (d2.transpose() * d2).pruned();
    }
    if (ws.data_hessian.rows() == m) return false;
    ws.data_hessian = data_hessian(p, cur.mu);
    ++ws.gram_products;
    return true;
}

// The model Hessian for the current data Hessian and λ, rebuilt only when the
// data Hessian changed since the model was made.
void refresh_model(Model& model, const PoissonNewtonWorkspace& ws, double penalty_factor, int hessian_version) {
    if (model.version == hessian_version) return;
    model.H = ws.data_hessian;
    model.H += penalty_factor * ws.penalty_gram;
    model.h_abs = model.H.cwiseAbs();
    model.curvature = model.H.diagonal().cwiseAbs().cwiseMax(std::numeric_limits<double>::min()).cwiseSqrt();
    model.factored.clear();
    model.version = hessian_version;
}

// Projected backtracking (Armijo on the projected path) along d from cur: the
// accepted point and its step length, or nothing. A decrease below the
// objective's round-off counts as no increase.
std::optional<std::pair<Point, double>> line_search(const PoissonNewtonProblem& p, const Point& cur,
                                                    const Eigen::VectorXd& d, int& evaluations) {
    const double noise = 1e-13 * std::abs(cur.f);
    double t = 1.0;
    for (int back = 0; back < 60; ++back, t *= 0.5) {
        Point trial = evaluate(p, (cur.beta + t * d).cwiseMax(0.0));  // z ≥ 0: the path stays feasible
        ++evaluations;
        if (!std::isfinite(trial.f)) continue;
        const double predicted = cur.gradient.dot(trial.beta - cur.beta);
        if (trial.f <= cur.f + 1e-4 * predicted || (t == 1.0 && trial.f <= cur.f + noise && predicted <= 0.0)) {
            return std::pair{std::move(trial), t};
        }
    }
    return std::nullopt;
}

}  // namespace

PoissonNewtonResult minimize_poisson_newton(const PoissonNewtonProblem& p, const Eigen::VectorXd& beta0,
                                            int max_iterations, PoissonNewtonWorkspace* workspace,
                                            const RunControl* control, const Eigen::VectorXd* known_point) {
    const Eigen::Index m = beta0.size();
    PoissonNewtonWorkspace local;
    PoissonNewtonWorkspace& ws = workspace != nullptr ? *workspace : local;

    PoissonNewtonResult out;
    std::optional<Point> kept = kept_point(p, ws, beta0.cwiseMax(0.0));
    Point cur = kept ? std::move(*kept) : evaluate(p, beta0.cwiseMax(0.0));
    out.evaluations = kept ? 0 : 1;
    if (!std::isfinite(cur.f) || !cur.gradient.allFinite()) {
        throw InvalidValueError("Poisson MLE: the objective or its gradient is NaN or infinite at the start.");
    }
    const double penalty_factor = 2.0 * p.lambda * p.lambda;
    Model model;
    int hessian_version = 0;                     // changes with every rebuild of the data Hessian
    bool fresh = prepare_workspace(p, ws, cur);  // the kept data Hessian was built at the current point

    double ratio = gradient_ratio(p, cur, ws.column_sums);
    std::vector<Eigen::Index> free_guess;  // the last step's free set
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

        // The Newton step with the bounds inside it (model_step). The previous
        // step's free set is its first guess: near the optimum and along a
        // warm-started sweep it rarely changes, and then one free-set solve
        // is the whole step.
        refresh_model(model, ws, penalty_factor, hessian_version);
        const Eigen::VectorXd d = model_step(model, cur, free_guess, control);

        auto accepted = line_search(p, cur, d, out.evaluations);
        if (!accepted) {
            if (!fresh) {
                ws.data_hessian = data_hessian(p, cur.mu);
                ++ws.gram_products;
                ++hessian_version;
                fresh = true;
                continue;
            }
            out.message = velorin::format(
                "ABNORMAL: LINE SEARCH FAILED (projected gradient {:.3e} of its scale)", ratio);
            break;
        }
        ++out.iterations;
        const double previous = ratio;
        const double t = accepted->second;
        cur = std::move(accepted->first);
        ratio = gradient_ratio(p, cur, ws.column_sums);
        // A kept Hessian that no longer gives fast steps is rebuilt here.
        fresh = false;
        if ((t < 1.0 || ratio > 0.1 * previous) && ratio > POISSON_NEWTON_GRADIENT_TOLERANCE) {
            ws.data_hessian = data_hessian(p, cur.mu);
            ++ws.gram_products;
            ++hessian_version;
            fresh = true;
        }
    }
    ws.last_beta = cur.beta;
    ws.last_mu = cur.mu;
    ws.last_data_gradient = cur.data_gradient;
    ws.last_data_term = cur.data_term;
    out.gradient_ratio = ratio;
    out.f = cur.f;
    out.beta = std::move(cur.beta);
    return out;
}

}  // namespace velorin::core
