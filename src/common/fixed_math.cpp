// SPDX-License-Identifier: MIT
// The classical argument reductions with minimax polynomials (Cody and Waite
// reduction by ln 2 split in two; a rational form of exp on |r| ≤ ln2/2; log
// through s = f/(2 + f) on [√½, √2)). Products that must be exact use fma,
// which is correctly rounded, hence the same everywhere.
#include "common/fixed_math.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace velorin::fixed_math {

namespace {

constexpr double kLn2Hi = 6.93147180369123816490e-01;  // low 32 bits zero: k·kLn2Hi is exact
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kInvLn2 = 1.44269504088896338700e+00;
constexpr double kLn10 = 2.302585092994045684e+00;     // ln 10 rounded
constexpr double kLn10Lo = -2.1707562233822494e-16;    // ln 10 − kLn10
constexpr double kInvLn10 = 4.342944819032518167e-01;  // 1/ln 10 rounded
constexpr double kInvLn10Lo = 1.098319650216765e-17;   // 1/ln 10 − kInvLn10

// exp(r) for |r| ≤ ln2/2 (plus the rounding of the reduction), with r = hi − lo.
double exp_reduced(double hi, double lo) {
    constexpr double P1 = 1.66666666666666019037e-01;
    constexpr double P2 = -2.77777777770155933842e-03;
    constexpr double P3 = 6.61375632143793436117e-05;
    constexpr double P4 = -1.65339022054652515390e-06;
    constexpr double P5 = 4.13813679705723846039e-08;
    const double r = hi - lo;
    const double t = r * r;
    const double c = r - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
    return 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
}

// log(1 + f) − f + f²/2 pieces for 1 + f in [√½, √2): returns s·(f²/2 + R).
double log_tail(double f, double half_f2) {
    constexpr double Lg1 = 6.666666666666735130e-01;
    constexpr double Lg2 = 3.999999999940941908e-01;
    constexpr double Lg3 = 2.857142874366239149e-01;
    constexpr double Lg4 = 2.222219843214978396e-01;
    constexpr double Lg5 = 1.818357216161805012e-01;
    constexpr double Lg6 = 1.531383769920937332e-01;
    constexpr double Lg7 = 1.479819860511658591e-01;
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
    const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
    return s * (half_f2 + t1 + t2);
}

// x = 2^k·m with m in [√½, √2), for finite x > 0.
double split(double x, int& k) {
    double m = std::frexp(x, &k);  // exact; m in [½, 1)
    if (m < 0.70710678118654752440) {
        m *= 2.0;
        --k;
    }
    return m;
}

// log(x) as hi + lo (|lo| far below an ulp of hi), for finite x > 0.
void log_parts(double x, double& hi, double& lo) {
    int k = 0;
    const double f = split(x, k) - 1.0;  // exact (Sterbenz)
    const double half_f2 = 0.5 * f * f;
    const double dk = static_cast<double>(k);
    const double tail = log_tail(f, half_f2);
    // log x = k·ln2 + f − f²/2 + s·(f²/2 + R), summed from the smallest part up.
    const double small = tail + dk * kLn2Lo - half_f2;
    hi = dk * kLn2Hi + f;
    lo = (dk * kLn2Hi - hi) + f + small;
}

// A logarithm's value where x is not finite and positive.
double log_edge(double x) {
    if (x == 0.0) return -std::numeric_limits<double>::infinity();
    if (std::isnan(x) || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    return x;  // +inf
}

}  // namespace

double exp(double x) {
    if (std::isnan(x)) return x;
    if (x > 7.09782712893383973096e+02) return std::numeric_limits<double>::infinity();
    if (x < -7.45133219101941108420e+02) return 0.0;
    if (std::abs(x) < 0x1p-54) return 1.0 + x;
    const double k = std::nearbyint(x * kInvLn2);
    const double hi = x - k * kLn2Hi;
    const double lo = k * kLn2Lo;
    return std::ldexp(exp_reduced(hi, lo), static_cast<int>(k));
}

double log(double x) {
    if (!(x > 0.0) || std::isinf(x)) return log_edge(x);
    double hi = 0.0;
    double lo = 0.0;
    log_parts(x, hi, lo);
    return hi + lo;
}

double log10(double x) {
    if (!(x > 0.0) || std::isinf(x)) return log_edge(x);
    double hi = 0.0;
    double lo = 0.0;
    log_parts(x, hi, lo);
    // (hi + lo)·(1/ln10) with the product's rounding error kept.
    const double p = hi * kInvLn10;
    const double e = std::fma(hi, kInvLn10, -p) + (hi * kInvLn10Lo + lo * kInvLn10);
    return p + e;
}

double exp10(double x) {
    if (std::isnan(x)) return x;
    // Whole powers within the exactly representable ones are exact (10^-k as
    // one correctly rounded division): a grid from 1e-5 starts at 1e-5.
    if (x == std::nearbyint(x) && std::abs(x) <= 22.0) {
        double power = 1.0;
        for (int k = 0; k < static_cast<int>(std::abs(x)); ++k) power *= 10.0;
        return x >= 0.0 ? power : 1.0 / power;
    }
    if (x > 308.25471555991675) return std::numeric_limits<double>::infinity();
    if (x < -323.60724622592393) return 0.0;
    // x·ln10 = p + e exactly enough; exp(p + e) = exp(p)·(1 + e) for |e| below an ulp of p.
    const double p = x * kLn10;
    const double e = std::fma(x, kLn10, -p) + x * kLn10Lo;
    const double k = std::nearbyint(p * kInvLn2);
    const double hi = p - k * kLn2Hi;
    const double lo = k * kLn2Lo - e;
    return std::ldexp(exp_reduced(hi, lo), static_cast<int>(k));
}

}  // namespace velorin::fixed_math
