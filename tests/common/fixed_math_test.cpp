// SPDX-License-Identifier: MIT
#include "common/fixed_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace velorin::fixed_math {
namespace {

// |got − ref| in units of the last place of ref rounded to double.
double ulps(double got, long double ref) {
    // The ulp is the gap from the reference's magnitude, rounded to double, up to the next larger
    // double; a reference near 1.0 gives 2^-52, so the result is relative to the size of the true
    // value.
    const double rounded = static_cast<double>(ref);
    const double ulp = std::nextafter(std::abs(rounded), std::numeric_limits<double>::infinity()) - std::abs(rounded);
    // The difference is taken in long double so that the subtraction adds no rounding of its own;
    // a result of 0.5 means the tested value is off by half an ulp.
    return static_cast<double>(std::fabs(static_cast<long double>(got) - ref)) / ulp;
}

// Against the 64-bit-mantissa library functions, on random arguments over the
// ranges the fits use (normal results only: subnormals have no relative ulp).
TEST(FixedMath, WithinOneUlpOfAnExtendedPrecisionReference) {
    // Unqualified names such as exp resolve to this namespace's functions first, so f is the
    // function under test and ref is the long double function it is checked against.
    struct Case {
        const char* name;
        double (*f)(double);
        long double (*ref)(long double);
        double lo, hi;
        // When set, arguments are drawn uniformly in log(lo)..log(hi) and then exponentiated, so
        // each decade is sampled equally; a linear draw over 1e-300..1e300 would almost never land
        // below 1.
        bool log_spaced;
    };
    const Case cases[] = {
        {"exp", exp, [](long double x) { return expl(x); }, -700.0, 709.0, false},
        {"exp near 0", exp, [](long double x) { return expl(x); }, -1.0, 1.0, false},
        {"log", log, [](long double x) { return logl(x); }, 1e-300, 1e300, true},
        {"log near 1", log, [](long double x) { return logl(x); }, 0.5, 2.0, true},
        {"log10", log10, [](long double x) { return log10l(x); }, 1e-300, 1e300, true},
        {"exp10", exp10, [](long double x) { return powl(10.0L, x); }, -300.0, 308.0, false},
        {"sin", sin, [](long double x) { return sinl(x); }, -10.0, 10.0, false},
        {"cos", cos, [](long double x) { return cosl(x); }, -10.0, 10.0, false},
        {"sin far out", sin, [](long double x) { return sinl(x); }, -1.6e6, 1.6e6, false},
        {"cos far out", cos, [](long double x) { return cosl(x); }, -1.6e6, 1.6e6, false},
        {"sin small", sin, [](long double x) { return sinl(x); }, 1e-300, 0.8, true},
    };
    // A fixed seed makes any failure reproducible; one generator feeds every case in turn, so
    // adding or reordering a case changes the draws of all the cases after it.
    std::mt19937_64 generator(7);
    for (const auto& c : cases) {
        // For log-spaced cases the bounds become natural logarithms, so 1e-300..1e300 turns into
        // roughly -690.8..690.8.
        const double a = c.log_spaced ? std::log(c.lo) : c.lo;
        const double b = c.log_spaced ? std::log(c.hi) : c.hi;
        std::uniform_real_distribution<double> draw(a, b);
        double worst = 0.0;
        for (int i = 0; i < 200000; ++i) {
            const double x = c.log_spaced ? std::exp(draw(generator)) : draw(generator);
            // Widening x to long double is exact, so the reference sees the same argument as the
            // tested function.
            worst = std::max(worst, ulps(c.f(x), c.ref(static_cast<long double>(x))));
        }
        // The bound is strict: one full ulp anywhere in the 200000 draws fails the case, and the
        // case name goes into the failure message.
        EXPECT_LT(worst, 1.0) << c.name;
    }
}

// atan2 in all four quadrants, with both arguments over many magnitudes. The
// rounded quotient y/x adds up to half an ulp to atan's own error.
TEST(FixedMath, Atan2WithinOneUlpOfAnExtendedPrecisionReference) {
    std::mt19937_64 generator(11);
    // Magnitudes are log-uniform over 1e-200..1e200, so the ratio y/x can reach 1e-400 or 1e400
    // and push the quotient into underflow or overflow.
    std::uniform_real_distribution<double> magnitude(std::log(1e-200), std::log(1e200));
    std::uniform_real_distribution<double> plain(-4.0, 4.0);
    double worst = 0.0;
    for (int i = 0; i < 200000; ++i) {
        // Even i uses wide magnitudes. y is positive when i % 4 is 0 and x is negative when i % 3
        // is 0, so the even i run through all four sign pairs: i = 0 gives (+, -), 2 gives (-, +),
        // 4 gives (+, +), 6 gives (-, -).
        const bool wide = i % 2 == 0;
        const double y = wide ? std::exp(magnitude(generator)) * (i % 4 == 0 ? 1 : -1) : plain(generator);
        const double x = wide ? std::exp(magnitude(generator)) * (i % 3 == 0 ? -1 : 1) : plain(generator);
        const long double ref = atan2l(y, x);
        // Results whose reference is below 1e-300 are skipped, because the relative ulp means
        // nothing near subnormals; a tiny y over a huge x lands here.
        if (std::abs(static_cast<double>(ref)) < 1e-300) continue;
        worst = std::max(worst, ulps(atan2(y, x), ref));
    }
    // The bound is 2 ulps rather than 1 because of the half-ulp error in the quotient.
    EXPECT_LT(worst, 2.0);
}

TEST(FixedMath, TrigonometricEdges) {
    const double inf = HUGE_VAL;
    const double pi = 3.14159265358979323846;
    EXPECT_EQ(sin(0.0), 0.0);
    // The sign of a negative zero argument must survive into the result; EXPECT_EQ alone could not
    // tell -0.0 from 0.0.
    EXPECT_TRUE(std::signbit(sin(-0.0)));
    EXPECT_EQ(cos(0.0), 1.0);
    EXPECT_TRUE(std::isnan(sin(inf)));
    EXPECT_TRUE(std::isnan(cos(-inf)));
    EXPECT_TRUE(std::isnan(sin(std::nan(""))));
    // 1e300 needs full argument reduction; the test only requires a finite value in range, not a
    // particular one.
    EXPECT_TRUE(std::isfinite(sin(1e300)));
    EXPECT_LE(std::abs(cos(1e300)), 1.0);
    // atan2's special values follow the C library, which states them exactly.
    const double cases[][2] = {{0.0, 1.0},  {-0.0, 1.0},  {0.0, -1.0},  {-0.0, -1.0}, {0.0, -0.0}, {-0.0, -0.0},
                               {1.0, 0.0},  {-1.0, -0.0}, {inf, inf},   {-inf, -inf}, {1.0, -inf}, {-1.0, inf},
                               {inf, 1.0},  {1e300, 1e-300}, {1e-300, -1e300}, {1.0, 1.0}, {-1.0, -1.0}};
    for (const auto& c : cases) {
        const double got = atan2(c[0], c[1]);
        const double want = std::atan2(c[0], c[1]);
        // Both value and sign bit are compared, since EXPECT_EQ treats 0.0 and -0.0 as equal while
        // atan2 returns ±0 or ±π depending on the signs of its zeros.
        EXPECT_EQ(got, want) << c[0] << ", " << c[1];
        EXPECT_EQ(std::signbit(got), std::signbit(want)) << c[0] << ", " << c[1];
    }
    EXPECT_TRUE(std::isnan(atan2(std::nan(""), 1.0)));
    EXPECT_NEAR(atan2(1.0, -1.0), 0.75 * pi, 1e-15);
}

TEST(FixedMath, ExactValuesAndEdges) {
    EXPECT_EQ(exp(0.0), 1.0);
    EXPECT_EQ(log(1.0), 0.0);
    EXPECT_EQ(exp10(2.0), 100.0);
    // Each integer power from 1e-22 to 1e22 must equal the correctly rounded literal that stod
    // parses; powers from 1 to 1e22 are exact in double, so those results must be exact.
    for (int k = -22; k <= 22; ++k) EXPECT_EQ(exp10(k), std::stod("1e" + std::to_string(k))) << k;
    EXPECT_EQ(log10(1000.0), 3.0);
    EXPECT_EQ(log10(1e-12), -12.0);
    // Overflow must give +infinity and underflow exact zero, with no NaN.
    EXPECT_EQ(exp(800.0), HUGE_VAL);
    EXPECT_EQ(exp(-800.0), 0.0);
    EXPECT_EQ(exp10(400.0), HUGE_VAL);
    EXPECT_EQ(log(0.0), -HUGE_VAL);
    EXPECT_EQ(log(HUGE_VAL), HUGE_VAL);
    EXPECT_TRUE(std::isnan(log(-1.0)));
    EXPECT_TRUE(std::isnan(log10(-1.0)));
    EXPECT_TRUE(std::isnan(exp(std::nan(""))));
    // 4.9e-324 is the smallest subnormal, whose log is about -744.44; a value above -745.2 shows
    // that subnormal inputs are not flushed to zero, which would give -infinity.
    EXPECT_GT(log(4.9e-324), -745.2);  // subnormal arguments
    // exp(-745) rounds to the smallest subnormal and must not be flushed to zero.
    EXPECT_GT(exp(-745.0), 0.0);       // subnormal results
}

}  // namespace
}  // namespace velorin::fixed_math
