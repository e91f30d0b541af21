// SPDX-License-Identifier: MIT
#include "core/nnls.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "common/format.h"

namespace velorin::core {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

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

}  // namespace

NnlsSolution solve_lawson_hanson(Eigen::MatrixXd E, Eigen::VectorXd f, int max_iterations,
                                  const Eigen::VectorXd* start) {
    const Eigen::Index m = E.rows();
    const Eigen::Index n = E.cols();
    if (f.size() != m) throw InvalidValueError("NNLS: right-hand side does not match the matrix.");
    if (max_iterations <= 0) max_iterations = static_cast<int>(5 * std::max<Eigen::Index>(n, 1));

    NnlsSolution out;
    out.x = Eigen::VectorXd::Zero(n);
    if (n == 0 || m == 0) return out;

    const Eigen::VectorXd column_norms = E.colwise().norm().transpose();
    // Gradient components below this are round-off: the dual feasibility tolerance.
    const double tol = 10.0 * kEps * static_cast<double>(std::max(m, n)) * column_norms.maxCoeff() * f.norm();
    // A column whose component outside the passive span is below this fraction of
    // its norm is numerically dependent and is never made passive.
    constexpr double kDependence = 100.0 * kEps;

    ActiveSetState st{E, f, {}, std::vector<char>(static_cast<std::size_t>(n), 0)};
    Eigen::VectorXd w(n);
    std::vector<char> rejected(static_cast<std::size_t>(n), 0);
    int iterations = 0;

    if (start != nullptr && start->size() == n) {
        // Warm start: factor the columns positive in `start`, then drop the ones
        // whose unconstrained solution on that set is not positive until every
        // one is. That is a state the method itself reaches (x feasible and the
        // least-squares solution on its passive set), so the loop below ends at
        // the same optimum, usually after a few changes instead of many.
        for (Eigen::Index j = 0; j < n && st.nsetp() < std::min(m, n); ++j) {
            if (!((*start)(j) > 0.0)) continue;
            if (const auto r = reflection_for(E, st.nsetp(), j, column_norms(j), kDependence)) st.enter(j, r->v, r->diag);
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
                for (Eigen::Index k = 0; k < st.nsetp(); ++k) out.x(st.passive[static_cast<std::size_t>(k)]) = z(k);
                break;
            }
        }
    }

    while (st.nsetp() < std::min(m, n)) {
        const Eigen::Index p = st.nsetp();
        // Dual vector Eᵀ(f − E·x) on the free columns: with x_P solving the triangle
        // exactly, only the rows below it carry residual.
        for (Eigen::Index j = 0; j < n; ++j) {
            w(j) = st.is_passive[static_cast<std::size_t>(j)] ? 0.0 : E.col(j).tail(m - p).dot(f.tail(m - p));
        }
        std::fill(rejected.begin(), rejected.end(), 0);

        Eigen::Index entering = -1;
        std::optional<Reflection> reflection;
        for (;;) {
            Eigen::Index best = -1;
            for (Eigen::Index j = 0; j < n; ++j) {
                if (st.is_passive[static_cast<std::size_t>(j)] || rejected[static_cast<std::size_t>(j)]) continue;
                if (best < 0 || w(j) > w(best)) best = j;
            }
            if (best < 0 || !(w(best) > tol)) break;

            reflection = reflection_for(E, p, best, column_norms(best), kDependence);
            if (!reflection) {
                rejected[static_cast<std::size_t>(best)] = 1;
                continue;
            }
            const Eigen::VectorXd& v = reflection->v;
            const double denom = reflection->diag * v(0);  // = −vᵀv / 2
            const double f_new = f(p) + v(0) * (v.dot(f.tail(m - p)) / denom);
            if (!(f_new / reflection->diag > 0.0)) {
                rejected[static_cast<std::size_t>(best)] = 1;
                continue;
            }
            entering = best;
            break;
        }
        if (entering < 0) break;  // optimal: no free column can lower the objective
        st.enter(entering, reflection->v, reflection->diag);

        // Inner loop: move toward the unconstrained passive solution until it is
        // feasible, dropping the columns that reach zero on the way.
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
                const double xk = out.x(st.passive[static_cast<std::size_t>(k)]);
                const double t = xk / (xk - z(k));
                if (blocking < 0 || t < step) {
                    step = t;
                    blocking = k;
                }
            }
            if (feasible) {
                for (Eigen::Index k = 0; k < np; ++k) out.x(st.passive[static_cast<std::size_t>(k)]) = z(k);
                break;
            }
            for (Eigen::Index k = 0; k < np; ++k) {
                double& xk = out.x(st.passive[static_cast<std::size_t>(k)]);
                xk += step * (z(k) - xk);
            }
            out.x(st.passive[static_cast<std::size_t>(blocking)]) = 0.0;
            // Drop every passive column that reached zero, from the back so the
            // positions still to visit stay valid.
            for (Eigen::Index k = np - 1; k >= 0; --k) {
                const Eigen::Index col = st.passive[static_cast<std::size_t>(k)];
                if (out.x(col) <= 0.0) {
                    out.x(col) = 0.0;
                    st.remove_at(k);
                }
            }
        }
    }
    out.iterations = iterations;
    return out;
}

}  // namespace velorin::core
