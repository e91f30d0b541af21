// SPDX-License-Identifier: MIT
#include "core/nnls.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/format.h"
#include "core/run_control.h"

namespace velorin::core {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
// Relative accuracy of a computed dual component, per row of the system.
constexpr double kDualTolerance = 10.0 * kEps;

// The working state: E and f carry every orthogonal transformation applied so
// far; rows [0, passive.size()) of the passive columns form the triangle R_P.
struct ActiveSetState {
    Eigen::MatrixXd& e;
    Eigen::VectorXd& f;
    std::vector<Eigen::Index> passive;  // passive columns in triangle order
    std::vector<char> is_passive;

    Eigen::Index nsetp() const { return static_cast<Eigen::Index>(passive.size()); }

    // z_P from R_P·z = f_P by back substitution.
    Eigen::VectorXd solve_passive() const {
        const Eigen::Index p = nsetp();
        Eigen::VectorXd z(p);
        for (Eigen::Index i = p - 1; i >= 0; --i) {
            double s = f(i);
            for (Eigen::Index k = i + 1; k < p; ++k) s -= e(i, passive[static_cast<std::size_t>(k)]) * z(k);
            z(i) = s / e(i, passive[static_cast<std::size_t>(i)]);
        }
        return z;
    }

    // Takes the column at triangle position `pos` out of the passive set and
    // restores the triangle by Givens rotations of neighbouring rows. The
    // rotations act on every column and on f, so the free columns stay expressed
    // in the same basis.
    void remove_at(Eigen::Index pos) {
        const Eigen::Index removed = passive[static_cast<std::size_t>(pos)];
        passive.erase(passive.begin() + pos);
        is_passive[static_cast<std::size_t>(removed)] = 0;
        const Eigen::Index p = nsetp();
        for (Eigen::Index i = pos; i < p; ++i) {
            const Eigen::Index col = passive[static_cast<std::size_t>(i)];
            const double a = e(i, col);
            const double b = e(i + 1, col);
            const double r = std::hypot(a, b);
            if (r == 0.0) continue;
            const double c = a / r;
            const double s = b / r;
            for (Eigen::Index j = 0; j < e.cols(); ++j) {
                const double u = e(i, j);
                const double v = e(i + 1, j);
                e(i, j) = c * u + s * v;
                e(i + 1, j) = -s * u + c * v;
            }
            e(i + 1, col) = 0.0;
            const double u = f(i);
            const double v = f(i + 1);
            f(i) = c * u + s * v;
            f(i + 1) = -s * u + c * v;
        }
    }

    // Makes `col` the next triangle column: the Householder reflection
    // H = I − v·vᵀ/(−diag·v0) (v over rows [p, m), v0 already shifted) acts on the
    // free columns and f.
    void enter(Eigen::Index col, const Eigen::VectorXd& v, double diag) {
        const Eigen::Index p = nsetp();
        const Eigen::Index m = e.rows();
        const double denom = diag * v(0);
        for (Eigen::Index j = 0; j < e.cols(); ++j) {
            if (is_passive[static_cast<std::size_t>(j)] || j == col) continue;
            auto c = e.col(j).tail(m - p);
            const double d = v.dot(c);
            if (d != 0.0) c += (d / denom) * v;
        }
        auto tail = f.tail(m - p);
        tail += (v.dot(tail) / denom) * v;
        e.col(col).tail(m - p).setZero();
        e(p, col) = diag;
        passive.push_back(col);
        is_passive[static_cast<std::size_t>(col)] = 1;
    }
};

// The Householder vector that maps column `col` (rows [p, m)) onto its first
// row, and the resulting diagonal; nullopt when what is left of the column
// outside the passive span is round-off (the column is dependent).
struct Reflection {
    Eigen::VectorXd v;
    double diag = 0.0;
};

std::optional<Reflection> reflection_for(const Eigen::MatrixXd& e, Eigen::Index p, Eigen::Index col,
                                         double column_norm, double dependence) {
    Reflection r;
    r.v = e.col(col).tail(e.rows() - p);
    const double norm = r.v.norm();
    const double x0 = r.v(0);
    r.diag = x0 >= 0.0 ? -norm : norm;
    if (norm == 0.0 || !(std::abs(r.diag) > dependence * column_norm)) return std::nullopt;
    r.v(0) = x0 - r.diag;
    return r;
}

// Column j's dual tolerance. The rounding error of E_jᵀ·r scales with ‖E_j‖, so
// one tolerance scaled by the largest column hides the gradients of small ones:
// in a weighted decay kernel the shortest-lifetime columns are 10⁶ times smaller
// than the longest, and their entering gradients fell below such a threshold at
// small λ, leaving the solve short of its optimum.
Eigen::VectorXd dual_tolerances(const Eigen::VectorXd& column_norms, double f_norm, Eigen::Index m) {
    return (kDualTolerance * static_cast<double>(m) * f_norm) * column_norms;
}

// One step of iterative refinement of the passive solution on the original
// system by the corrected seminormal equations R_PᵀR_P·d = E0_Pᵀ(f0 − E0·x),
// with R_P the triangle the active set keeps. The step is taken only when it
// keeps every passive amplitude positive.
void refine_passive(const ActiveSetState& st, const Eigen::MatrixXd& e0, const Eigen::VectorXd& f0,
                    Eigen::VectorXd& x) {
    const Eigen::Index p = st.nsetp();
    if (p == 0) return;
    const Eigen::VectorXd r = f0 - e0 * x;
    Eigen::VectorXd d(p);
    for (Eigen::Index k = 0; k < p; ++k) d(k) = e0.col(st.passive[static_cast<std::size_t>(k)]).dot(r);
    // R_Pᵀ·y = g, then R_P·d = y.
    for (Eigen::Index i = 0; i < p; ++i) {
        double s = d(i);
        for (Eigen::Index k = 0; k < i; ++k) s -= st.e(k, st.passive[static_cast<std::size_t>(i)]) * d(k);
        d(i) = s / st.e(i, st.passive[static_cast<std::size_t>(i)]);
    }
    for (Eigen::Index i = p - 1; i >= 0; --i) {
        double s = d(i);
        for (Eigen::Index k = i + 1; k < p; ++k) s -= st.e(i, st.passive[static_cast<std::size_t>(k)]) * d(k);
        d(i) = s / st.e(i, st.passive[static_cast<std::size_t>(i)]);
    }
    for (Eigen::Index k = 0; k < p; ++k) {
        if (!(x(st.passive[static_cast<std::size_t>(k)]) + d(k) > 0.0)) return;
    }
    for (Eigen::Index k = 0; k < p; ++k) x(st.passive[static_cast<std::size_t>(k)]) += d(k);
}

// A column whose component outside the passive span is below this fraction of
// its norm is numerically dependent and is never made passive.
constexpr double kDependence = 100.0 * kEps;

// Warm start: factor the columns positive in `start`, then drop the ones whose
// unconstrained solution on that set is not positive until every one is. That
// is a state the method itself reaches (x feasible and the least-squares
// solution on its passive set), so the main loop ends at the same optimum,
// usually after a few changes instead of many.
void warm_start(ActiveSetState& st, const Eigen::VectorXd& start, const Eigen::VectorXd& column_norms,
                Eigen::VectorXd& x) {
    const Eigen::Index n = st.e.cols();
    for (Eigen::Index j = 0; j < n && st.nsetp() < std::min(st.e.rows(), n); ++j) {
        if (!(start(j) > 0.0)) continue;
        if (const auto r = reflection_for(st.e, st.nsetp(), j, column_norms(j), kDependence)) st.enter(j, r->v, r->diag);
    }
    for (;;) {
        const Eigen::VectorXd z = st.solve_passive();
        bool feasible = true;
        for (Eigen::Index k = st.nsetp() - 1; k >= 0; --k) {
            if (z(k) > 0.0) continue;
            feasible = false;
            st.remove_at(k);
        }
        if (feasible) {
            for (Eigen::Index k = 0; k < st.nsetp(); ++k) x(st.passive[static_cast<std::size_t>(k)]) = z(k);
            return;
        }
    }
}

// The column to make passive next and its reflection, or nothing at the
// optimum. The largest gradient among the columns above their own tolerance
// (the classical entering rule, so ties in a non-unique problem resolve as in
// the textbook method), skipping columns that are dependent or whose entry
// would not lower the objective.
std::optional<std::pair<Eigen::Index, Reflection>> entering_column(const ActiveSetState& st, const Eigen::VectorXd& w,
                                                                   const Eigen::VectorXd& tol,
                                                                   const Eigen::VectorXd& column_norms,
                                                                   std::vector<char>& rejected) {
    const Eigen::Index n = st.e.cols();
    const Eigen::Index m = st.e.rows();
    const Eigen::Index p = st.nsetp();
    std::fill(rejected.begin(), rejected.end(), 0);
    for (;;) {
        Eigen::Index best = -1;
        for (Eigen::Index j = 0; j < n; ++j) {
            if (st.is_passive[static_cast<std::size_t>(j)] || rejected[static_cast<std::size_t>(j)]) continue;
            if (!(w(j) > tol(j))) continue;
            if (best < 0 || w(j) > w(best)) best = j;
        }
        if (best < 0) return std::nullopt;

        auto reflection = reflection_for(st.e, p, best, column_norms(best), kDependence);
        if (!reflection) {
            rejected[static_cast<std::size_t>(best)] = 1;
            continue;
        }
        const Eigen::VectorXd& v = reflection->v;
        const double denom = reflection->diag * v(0);  // = −vᵀv / 2
        const double f_new = st.f(p) + v(0) * (v.dot(st.f.tail(m - p)) / denom);
        if (!(f_new / reflection->diag > 0.0)) {
            rejected[static_cast<std::size_t>(best)] = 1;
            continue;
        }
        return std::pair{best, std::move(*reflection)};
    }
}

// Inner loop: moves x toward the unconstrained passive solution until it is
// feasible, dropping the columns that reach zero on the way.
void move_to_feasible(ActiveSetState& st, Eigen::VectorXd& x, int& iterations, int max_iterations) {
    for (;;) {
        if (++iterations > max_iterations) {
            throw RuntimeError(format("NNLS solver did not converge within {} iterations.", max_iterations));
        }
        const Eigen::VectorXd z = st.solve_passive();
        const Eigen::Index np = st.nsetp();
        bool feasible = true;
        double step = 1.0;
        Eigen::Index blocking = -1;
        for (Eigen::Index k = 0; k < np; ++k) {
            if (z(k) > 0.0) continue;
            feasible = false;
            const double xk = x(st.passive[static_cast<std::size_t>(k)]);
            const double t = xk / (xk - z(k));
            if (blocking < 0 || t < step) {
                step = t;
                blocking = k;
            }
        }
        if (feasible) {
            for (Eigen::Index k = 0; k < np; ++k) x(st.passive[static_cast<std::size_t>(k)]) = z(k);
            return;
        }
        for (Eigen::Index k = 0; k < np; ++k) {
            double& xk = x(st.passive[static_cast<std::size_t>(k)]);
            xk += step * (z(k) - xk);
        }
        x(st.passive[static_cast<std::size_t>(blocking)]) = 0.0;
        // Drop every passive column that reached zero, from the back so the
        // positions still to visit stay valid.
        for (Eigen::Index k = np - 1; k >= 0; --k) {
            const Eigen::Index col = st.passive[static_cast<std::size_t>(k)];
            if (x(col) <= 0.0) {
                x(col) = 0.0;
                st.remove_at(k);
            }
        }
    }
}

}  // namespace

double nnls_kkt_residual(const Eigen::MatrixXd& E, const Eigen::VectorXd& f, const Eigen::VectorXd& x) {
    const Eigen::VectorXd w = E.transpose() * (f - E * x);
    const double f_norm = std::max(f.norm(), std::numeric_limits<double>::min());
    double worst = 0.0;
    for (Eigen::Index j = 0; j < x.size(); ++j) {
        if (!std::isfinite(x(j)) || x(j) < 0.0) return std::numeric_limits<double>::infinity();
        const double scale = E.col(j).norm() * f_norm;
        if (scale == 0.0) continue;
        const double violation = x(j) > 0.0 ? std::abs(w(j)) : std::max(w(j), 0.0);
        worst = std::max(worst, violation / scale);
    }
    return worst;
}

NnlsSolution solve_lawson_hanson(Eigen::MatrixXd E, Eigen::VectorXd f, int max_iterations,
                                  const Eigen::VectorXd* start, const RunControl* control) {
    const Eigen::Index m = E.rows();
    const Eigen::Index n = E.cols();
    if (f.size() != m) throw InvalidValueError("NNLS: right-hand side does not match the matrix.");
    if (!E.allFinite() || !f.allFinite()) {
        throw InvalidValueError("NNLS: the matrix or the right-hand side holds NaN or infinite values.");
    }
    if (max_iterations <= 0) max_iterations = static_cast<int>(5 * std::max<Eigen::Index>(n, 1));

    NnlsSolution out;
    out.x = Eigen::VectorXd::Zero(n);
    if (n == 0 || m == 0) return out;

    // The original system: the dual vector and the refinement are computed on it,
    // so the transformations' accumulated rounding never decides optimality.
    const Eigen::MatrixXd e0 = E;
    const Eigen::VectorXd f0 = f;
    const Eigen::VectorXd column_norms = E.colwise().norm().transpose();
    const Eigen::VectorXd tol = dual_tolerances(column_norms, f.norm(), std::max(m, n));

    ActiveSetState st{E, f, {}, std::vector<char>(static_cast<std::size_t>(n), 0)};
    if (start != nullptr && start->size() == n) warm_start(st, *start, column_norms, out.x);

    Eigen::VectorXd w(n);
    std::vector<char> rejected(static_cast<std::size_t>(n), 0);
    int iterations = 0;
    while (st.nsetp() < std::min(m, n)) {
        if (control != nullptr) throw_if_cancelled(*control);
        refine_passive(st, e0, f0, out.x);
        // Dual vector E0ᵀ(f0 − E0·x) on the free columns.
        const Eigen::VectorXd residual = f0 - e0 * out.x;
        for (Eigen::Index j = 0; j < n; ++j) {
            w(j) = st.is_passive[static_cast<std::size_t>(j)] ? 0.0 : e0.col(j).dot(residual);
        }
        const auto entering = entering_column(st, w, tol, column_norms, rejected);
        if (!entering) break;  // optimal: no free column can lower the objective
        st.enter(entering->first, entering->second.v, entering->second.diag);
        move_to_feasible(st, out.x, iterations, max_iterations);
    }
    refine_passive(st, e0, f0, out.x);
    out.iterations = iterations;
    out.kkt_residual = nnls_kkt_residual(e0, f0, out.x);
    return out;
}

}  // namespace velorin::core
