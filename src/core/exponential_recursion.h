// SPDX-License-Identifier: MIT
// The one first-order recursion behind every exponential kernel column:
//   c_j[n] = exp(−k_j·dt)·c_j[n − 1] + dt·f[n],   c_j[−1] = 0,
// which is f ⊛ exp(−k_j·t) sampled at bin width dt. The dense kernel, the
// compressed kernel's skeleton columns and the IRF's rise-time fold all run
// it through this type, so their values agree bit for bit.
//
// Under periodic excitation (period T ≥ N·dt) the steady state is the same
// recursion started from a carry instead of zero:
//   c_j[−1] = w_j = c_j,lin[N − 1]·exp(−k_j·(T − N·dt)) / (1 − exp(−k_j·T)),
// the single pulse's last value decayed over the rest of the period and summed
// over every earlier pulse; then c_j[n] = c_j,lin[n] + w_j·exp(−k_j·dt)^(n+1).
// The sum needs every earlier pulse to have left the window, hence T ≥ N·dt.
#pragma once

#include "common/errors.h"
#include "common/fixed_math.h"
#include "common/format.h"
#include "core/periodic_excitation.h"

#include <cmath>
#include <vector>

#include <Eigen/Dense>

namespace velorin::core::internal {

// Throws InvalidValueError unless the excitation's background rows lie
// inside a window of `bins` rows.
inline void check_background_rows(const PeriodicExcitation& excitation, Eigen::Index bins) {
    if (excitation.background_begin < 0 || excitation.background_end > bins) {
        throw InvalidValueError(format("The background rows {}–{} do not lie inside the {}-bin window.",
                                       excitation.background_begin, excitation.background_end, bins));
    }
}

// 1 − exp(−x) for x ≥ 0 without the cancellation at small x (Kahan's
// correction by the rounded exponential's own logarithm).
inline double one_minus_exp_minus(double x) {
    const double u = fixed_math::exp(-x);
    if (u == 1.0) return x;
    if (u == 0.0) return 1.0;
    return (1.0 - u) * x / -fixed_math::log(u);
}

// A bin-integrated column (CoreSettings::kernel_bins = integrated): each IRF
// bin's photons spread evenly over their bin and detection counted over a whole
// bin. At x = k·dt a source bin then adds own·dt·f to its own bin and
// later·dt·f·exp(−x·(L − 1)) to the bin L ≥ 1 after it:
//   own = (x − 1 + e^{−x}) / x²,   later = ((1 − e^{−x}) / x)²,
// so c_int[n] = own·dt·f[n] + later·c[n − 1], c the sampled recursion below and
// c[−1] its carry (0 for one pulse). This form never meets the overflow of
// sinh(x/2)² at large x that the equivalent C(x)·c + (own − C(x))·dt·f does.
// own + later / (1 − e^{−x}) = 1/x: each column's area is exactly the IRF's over k.
struct BinWeights {
    double own = 1.0;
    double later = 1.0;
};

inline BinWeights bin_weights(double x) {
    BinWeights w;
    w.later = x == 0.0 ? 1.0 : one_minus_exp_minus(x) / x;
    w.later *= w.later;
    if (x < 0.5) {
        // Σ (−x)ⁿ/(n + 2)!: the closed form loses digits to cancellation here.
        double term = 0.5;
        double sum = 0.0;
        for (int n = 0; n < 18; ++n) {
            sum += term;
            term *= -x / static_cast<double>(n + 3);
        }
        w.own = sum;
    } else {
        w.own = (x - one_minus_exp_minus(x)) / (x * x);
    }
    return w;
}

class ExponentialRecursion {
public:
    // f: the input per bin (N values); k: the rates (ns⁻¹); dt: ns per bin.
    ExponentialRecursion(const Eigen::Ref<const Eigen::VectorXd>& f, const Eigen::Ref<const Eigen::VectorXd>& k,
                         double dt)
        : dt_(dt), source_(dt * f), decay_(k.size()) {
        for (Eigen::Index j = 0; j < k.size(); ++j) decay_(j) = fixed_math::exp(-k(j) * dt);
    }

    // The unit impulse's response: c_j[n] = exp(−k_j·n·dt), N = bins values.
    static ExponentialRecursion impulse(Eigen::Index bins, const Eigen::Ref<const Eigen::VectorXd>& k, double dt) {
        ExponentialRecursion r(Eigen::VectorXd::Zero(bins), k, dt);
        if (bins > 0) r.source_(0) = 1.0;
        return r;
    }

    double dt() const { return dt_; }
    Eigen::Index bins() const { return source_.size(); }
    Eigen::Index columns() const { return decay_.size(); }
    const Eigen::VectorXd& source() const { return source_; }  // dt·f[n]
    const Eigen::ArrayXd& decay() const { return decay_; }     // exp(−k_j·dt)

    // Rows [n0, n0 + out.rows()) of every column into `out` (out.cols() ==
    // columns()), continuing from `carry` (one value per column: zero before row
    // 0, the previous row's values otherwise) and leaving the last row in it.
    void rows(Eigen::Index n0, Eigen::ArrayXd& carry, Eigen::Ref<Eigen::MatrixXd> out) const {
        const double* src = source_.data() + n0;
        Eigen::Index j0 = 0;
        for (; j0 + 8 <= columns(); j0 += 8) group<8>(src, out, carry.data(), j0);
        for (; j0 < columns(); ++j0) group<1>(src, out, carry.data(), j0);
    }

    // Every row of every column (bins() × columns()).
    void fill(Eigen::Ref<Eigen::MatrixXd> out) const {
        Eigen::ArrayXd carry = Eigen::ArrayXd::Zero(columns());
        rows(0, carry, out);
    }

    // The periodic steady state's carry w_j (above) per rate k_j, from the
    // single pulse's last values `last` (c_j,lin[N − 1]) and the period T (ns).
    // Throws InvalidValueError unless T ≥ N·dt and every k_j·T > 0 (a constant
    // column has no steady state under a pulse train).
    // `bins` is N, the window's length in bins of dt ns.
    static Eigen::ArrayXd periodic_carry(const Eigen::Ref<const Eigen::ArrayXd>& last,
                                         const Eigen::Ref<const Eigen::VectorXd>& k, double dt, Eigen::Index bins,
                                         double period) {
        const double window = static_cast<double>(bins) * dt;
        if (!(period >= window)) {
            throw InvalidValueError(format("excitation_period_ns ({} ns) must be at least the fit window's length, "
                                           "{} bins × {} ns = {} ns",
                                           repr(period), bins, repr(dt), repr(window)));
        }
        Eigen::ArrayXd w(k.size());
        for (Eigen::Index j = 0; j < k.size(); ++j) {
            const double accumulated = one_minus_exp_minus(k(j) * period);
            if (!(accumulated > 0.0)) {
                throw InvalidValueError(format("A rate of {} ns⁻¹ has no steady state under a pulse train of period "
                                               "{} ns.", repr(k(j)), repr(period)));
            }
            w(j) = last(j) * fixed_math::exp(-k(j) * (period - window)) / accumulated;
        }
        return w;
    }

    // The bin-integrated weights (bin_weights) of every column for rates k.
    static std::vector<BinWeights> integration_weights(const Eigen::Ref<const Eigen::VectorXd>& k, double dt) {
        std::vector<BinWeights> w(static_cast<std::size_t>(k.size()));
        for (Eigen::Index j = 0; j < k.size(); ++j) w[static_cast<std::size_t>(j)] = bin_weights(k(j) * dt);
        return w;
    }

    // Turns this recursion's sampled columns in `out` (every row, as fill() or
    // a run from a periodic carry left them) into bin-integrated ones in place;
    // `before` holds each column's value before row 0 (its carry), `weights`
    // integration_weights() of the same rates.
    void integrate_bins(const std::vector<BinWeights>& weights, const Eigen::Ref<const Eigen::ArrayXd>& before,
                        Eigen::Ref<Eigen::MatrixXd> out) const {
        for (Eigen::Index j = 0; j < out.cols(); ++j) {
            const BinWeights w = weights[static_cast<std::size_t>(j)];
            double* c = out.col(j).data();
            for (Eigen::Index n = out.rows() - 1; n > 0; --n) c[n] = w.own * source_(n) + w.later * c[n - 1];
            if (out.rows() > 0) c[0] = w.own * source_(0) + w.later * before(j);
        }
    }

private:

    // Columns [j0, j0 + G) advance together: their recursions are independent,
    // so the chains overlap instead of each waiting on its own multiply-add
    // latency. A compile-time group keeps the accumulators in registers; each
    // column is written contiguously.
    template <int G>
    void group(const double* src, Eigen::Ref<Eigen::MatrixXd>& out, double* carry, Eigen::Index j0) const {
        double d[G];
        double a[G];
        double* col[G];
        for (int q = 0; q < G; ++q) {
            d[q] = decay_(j0 + q);
            a[q] = carry[j0 + q];
            col[q] = out.col(j0 + q).data();
        }
        for (Eigen::Index n = 0; n < out.rows(); ++n) {
            const double s = src[n];
            for (int q = 0; q < G; ++q) {
                a[q] = d[q] * a[q] + s;
                col[q][n] = a[q];
            }
        }
        for (int q = 0; q < G; ++q) carry[j0 + q] = a[q];
    }

    double dt_;
    Eigen::VectorXd source_;
    Eigen::ArrayXd decay_;
};

}  // namespace velorin::core::internal
