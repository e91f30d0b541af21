// SPDX-License-Identifier: MIT
#include "core/brent.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/format.h"

namespace velorin::core {

BrentResult minimize_bounded_brent(const std::function<double(double)>& objective,
                                   double lower, double upper, double xatol, int max_calls) {
    if (!std::isfinite(lower) || !std::isfinite(upper) || lower > upper) {
        throw InvalidValueError(velorin::format("Brent search needs finite bounds with lower <= upper, got [{}, {}].",
                                                repr(lower), repr(upper)));
    }
    if (!std::isfinite(xatol) || xatol < 0.0) {
        throw InvalidValueError(velorin::format("Brent search tolerance must be finite and >= 0, got {}.", repr(xatol)));
    }
    if (max_calls < 1) {
        throw InvalidValueError(velorin::format("Brent search needs at least one call, got {}.", max_calls));
    }

    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double golden = 0.5 * (3.0 - std::sqrt(5.0));
    const double sqrt_eps = std::sqrt(std::numeric_limits<double>::epsilon());

    BrentResult best;
    double best_cmp = kInf;
    // Every call goes through here: it keeps the argument inside the interval
    // (the tolerance-sized steps near an end could otherwise round past it),
    // counts the call and keeps the first lowest value. NaN acts as +inf for the
    // search, so it never wins.
    auto evaluate = [&](double u) {
        u = std::clamp(u, lower, upper);
        const double fu = objective(u);
        ++best.calls;
        // NOLINTNEXTLINE(bugprone-narrowing-conversions): double to double; the check misreads infinity
        const double cmp = std::isnan(fu) ? kInf : fu;
        if (best.calls == 1 || cmp < best_cmp) {
            best.x = u;
            best.fx = fu;
            best_cmp = cmp;
        }
        return std::pair{u, cmp};
    };

    if (lower == upper) {
        evaluate(lower);
        return best;
    }

    double a = lower;
    double b = upper;
    double x = a + golden * (b - a);
    double fx = evaluate(x).second;
    double w = x, v = x, fw = fx, fv = fx;
    double d = 0.0, e = 0.0;

    while (best.calls < max_calls) {
        const double xm = 0.5 * (a + b);
        const double tol1 = sqrt_eps * std::abs(x) + xatol / 3.0;
        const double tol2 = 2.0 * tol1;
        if (std::abs(x - xm) <= tol2 - 0.5 * (b - a)) break;

        bool golden_step = true;
        if (std::abs(e) > tol1) {
            // Parabola through (v, fv), (w, fw), (x, fx); accepted only when its
            // step is smaller than half the step before last and lands inside.
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) p = -p;
            q = std::abs(q);
            const double e_prev = e;
            e = d;
            if (std::abs(p) < std::abs(0.5 * q * e_prev) && p > q * (a - x) && p < q * (b - x)) {
                d = p / q;
                const double u = x + d;
                if (u - a < tol2 || b - u < tol2) d = (xm >= x) ? tol1 : -tol1;
                golden_step = false;
            }
        }
        if (golden_step) {
            e = (x >= xm) ? a - x : b - x;
            d = golden * e;
        }

        const double step = (std::abs(d) >= tol1) ? d : (d >= 0.0 ? tol1 : -tol1);
        const auto [u, fu] = evaluate(x + step);

        if (fu <= fx) {
            if (u >= x) a = x; else b = x;
            v = w; fv = fw;
            w = x; fw = fx;
            x = u; fx = fu;
        } else {
            if (u < x) a = u; else b = u;
            if (fu <= fw || w == x) {
                v = w; fv = fw;
                w = u; fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u; fv = fu;
            }
        }
    }
    return best;
}

}  // namespace velorin::core
