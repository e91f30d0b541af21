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

// sin on [−π/4, π/4] of x + y (|y| below half an ulp of x); y is taken as 0
// when `has_tail` is false.
double sin_reduced(double x, double y, bool has_tail) {
    constexpr double S1 = -1.66666666666666324348e-01;
    constexpr double S2 = 8.33333333332248946124e-03;
    constexpr double S3 = -1.98412698298579493134e-04;
    constexpr double S4 = 2.75573137070700676789e-06;
    constexpr double S5 = -2.50507602534068634195e-08;
    constexpr double S6 = 1.58969099521155010221e-10;
    const double z = x * x;
    const double v = z * x;
    const double r = S2 + z * (S3 + z * (S4 + z * (S5 + z * S6)));
    if (!has_tail) return x + v * (S1 + z * r);
    return x - ((z * (0.5 * y - v * r) - y) - v * S1);
}

// cos on [−π/4, π/4] of x + y.
double cos_reduced(double x, double y) {
    constexpr double C1 = 4.16666666666666019037e-02;
    constexpr double C2 = -1.38888888888741095749e-03;
    constexpr double C3 = 2.48015872894767294178e-05;
    constexpr double C4 = -2.75573143513906633035e-07;
    constexpr double C5 = 2.08757232129817482790e-09;
    constexpr double C6 = -1.13596475577881948265e-11;
    const double z = x * x;
    const double w = z * z;
    const double r = z * (C1 + z * (C2 + z * C3)) + w * w * (C4 + z * (C5 + z * C6));
    const double hz = 0.5 * z;
    const double one_minus = 1.0 - hz;
    return one_minus + (((1.0 - one_minus) - hz) + (z * r - x * y));
}

int exponent_of(double x) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    return static_cast<int>((bits >> 52) & 0x7ff);
}

// x = n·π/2 + (y0 + y1) with |y0 + y1| ≤ π/4 (about), for |x| < 2^20·π/2:
// π/2 in three parts of 33 bits each, so n times each part is exact, and the
// later parts used only when the earlier ones cancelled many bits.
int reduce_half_pi(double x, double& y0, double& y1) {
    constexpr double kInvHalfPi = 6.36619772367581382433e-01;
    constexpr double kHalfPi1 = 1.57079632673412561417e+00;
    constexpr double kHalfPi1Tail = 6.07710050650619224932e-11;
    constexpr double kHalfPi2 = 6.07710050630396597660e-11;
    constexpr double kHalfPi2Tail = 2.02226624879595063154e-21;
    constexpr double kHalfPi3 = 2.02226624871116645580e-21;
    constexpr double kHalfPi3Tail = 8.47842766036889956997e-32;
    const double fn = std::nearbyint(x * kInvHalfPi);
    double r = x - fn * kHalfPi1;
    double w = fn * kHalfPi1Tail;
    y0 = r - w;
    const int j = exponent_of(x);
    if (j - exponent_of(y0) > 16) {
        double t = r;
        w = fn * kHalfPi2;
        r = t - w;
        w = fn * kHalfPi2Tail - ((t - r) - w);
        y0 = r - w;
        if (j - exponent_of(y0) > 49) {
            t = r;
            w = fn * kHalfPi3;
            r = t - w;
            w = fn * kHalfPi3Tail - ((t - r) - w);
            y0 = r - w;
        }
    }
    y1 = (r - y0) - w;
    return static_cast<int>(static_cast<std::int64_t>(fn) & 3);
}

// The quadrant and reduced argument of a finite x.
int reduce(double x, double& y0, double& y1) {
    constexpr double kLargest = 1647099.3291652855;  // 2^20·π/2
    constexpr double kTwoPi = 6.28318530717958647692;
    if (std::abs(x) <= 7.85398163397448278999e-01) {
        y0 = x;
        y1 = 0.0;
        return 0;
    }
    if (std::abs(x) >= kLargest) x = std::remainder(x, kTwoPi);
    return reduce_half_pi(x, y0, y1);
}

// atan(x) for x ≥ 0 finite or +inf.
double atan_nonnegative(double x) {
    constexpr double kAtanHi[] = {4.63647609000806093515e-01, 7.85398163397448278999e-01,
                                  9.82793723247329054082e-01, 1.57079632679489655800e+00};
    constexpr double kAtanLo[] = {2.26987774529616870924e-17, 3.06161699786838301793e-17,
                                  1.39033110312309984516e-17, 6.12323399573676603587e-17};
    constexpr double kAT[] = {3.33333333333329318027e-01,  -1.99999999998764832476e-01, 1.42857142725034663711e-01,
                              -1.11111104054623557880e-01, 9.09088713343650656196e-02,  -7.69187620504482999495e-02,
                              6.66107313738753120669e-02,  -5.83357013379057348645e-02, 4.97687799461593236017e-02,
                              -3.65315727442169155270e-02, 1.62858201153657823623e-02};
    if (x >= 0x1p66) return kAtanHi[3] + kAtanLo[3];
    int id = -1;
    if (x < 0.4375) {
        if (x < 0x1p-27) return x;
    } else if (x < 1.1875) {
        if (x < 0.6875) {
            id = 0;
            x = (2.0 * x - 1.0) / (2.0 + x);
        } else {
            id = 1;
            x = (x - 1.0) / (x + 1.0);
        }
    } else if (x < 2.4375) {
        id = 2;
        x = (x - 1.5) / (1.0 + 1.5 * x);
    } else {
        id = 3;
        x = -1.0 / x;
    }
    const double z = x * x;
    const double w = z * z;
    const double s1 = z * (kAT[0] + w * (kAT[2] + w * (kAT[4] + w * (kAT[6] + w * (kAT[8] + w * kAT[10])))));
    const double s2 = w * (kAT[1] + w * (kAT[3] + w * (kAT[5] + w * (kAT[7] + w * kAT[9]))));
    if (id < 0) return x - x * (s1 + s2);
    return kAtanHi[id] - ((x * (s1 + s2) - kAtanLo[id]) - x);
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

double sin(double x) {
    if (!std::isfinite(x)) return x - x;  // NaN, and NaN for ±inf
    double y0 = 0.0;
    double y1 = 0.0;
    const int quadrant = reduce(x, y0, y1);
    switch (quadrant) {
        case 0: return sin_reduced(y0, y1, true);
        case 1: return cos_reduced(y0, y1);
        case 2: return -sin_reduced(y0, y1, true);
        default: return -cos_reduced(y0, y1);
    }
}

double cos(double x) {
    if (!std::isfinite(x)) return x - x;
    double y0 = 0.0;
    double y1 = 0.0;
    const int quadrant = reduce(x, y0, y1);
    switch (quadrant) {
        case 0: return cos_reduced(y0, y1);
        case 1: return -sin_reduced(y0, y1, true);
        case 2: return -cos_reduced(y0, y1);
        default: return sin_reduced(y0, y1, true);
    }
}

double atan2(double y, double x) {
    constexpr double kPi = 3.1415926535897931160e+00;
    constexpr double kPiLo = 1.2246467991473531772e-16;
    constexpr double kHalfPi = 1.5707963267948965580e+00;
    constexpr double kQuarterPi = 7.8539816339744827900e-01;
    if (std::isnan(x) || std::isnan(y)) return x + y;
    const bool y_negative = std::signbit(y);
    const bool x_negative = std::signbit(x);
    if (y == 0.0) return x_negative ? (y_negative ? -kPi : kPi) : y;
    if (x == 0.0) return y_negative ? -kHalfPi : kHalfPi;
    if (std::isinf(x)) {
        if (std::isinf(y)) {
            const double angle = x_negative ? 3.0 * kQuarterPi : kQuarterPi;
            return y_negative ? -angle : angle;
        }
        return x_negative ? (y_negative ? -kPi : kPi) : (y_negative ? -0.0 : 0.0);
    }
    if (std::isinf(y)) return y_negative ? -kHalfPi : kHalfPi;
    const int k = std::ilogb(y) - std::ilogb(x);
    double z = 0.0;
    if (k > 60) {
        z = kHalfPi + 0.5 * kPiLo;
    } else if (x_negative && k < -60) {
        z = 0.0;
    } else {
        z = atan_nonnegative(std::abs(y / x));
    }
    if (!x_negative) return y_negative ? -z : z;
    return y_negative ? (z - kPiLo) - kPi : kPi - (z - kPiLo);
}

}  // namespace velorin::fixed_math
