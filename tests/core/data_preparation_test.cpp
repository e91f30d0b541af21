// SPDX-License-Identifier: MIT
#include "core/data_preparation.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/core_settings.h"
#include "core/fit_methods.h"
#include "core_fixtures.h"

namespace velorin::core {
namespace {

using testing::LogCapture;

// Builds an Eigen vector from a brace list in order, so the small records and expected values
// below can be written inline.
Eigen::VectorXd vec(std::initializer_list<double> values) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (double x : values) v(i++) = x;
    return v;
}

// stop_data is maxtime / dt truncated to an integer, pinned at 65078. Every allowed method text
// must parse and map back to the same text. Parsing is exact: "nnls" and a capitalised
// "Poisson_MLE" both fail.
TEST(CoreSettingsTest, DefaultsAndMethodTexts) {
    const CoreSettings defaults;
    EXPECT_EQ(defaults.stop_data, static_cast<std::int64_t>(defaults.maxtime / defaults.dt));
    EXPECT_EQ(defaults.stop_data, 65078);
    EXPECT_EQ(defaults.fit_method, FitMethod::unweighted_nnls);
    EXPECT_EQ(defaults.M, 500);
    EXPECT_EQ(defaults.poisson_mle_lcurve_direction, LCurveDirection::high_to_low);
    for (std::string_view text : internal::_allowed_fit_methods) {
        EXPECT_TRUE(is_allowed_fit_method(text));
        ASSERT_TRUE(parse_fit_method(text).has_value()) << text;
        EXPECT_EQ(fit_method_text(*parse_fit_method(text)), text);
    }
    EXPECT_FALSE(is_allowed_fit_method("nnls"));
    EXPECT_FALSE(parse_fit_method("nnls").has_value());
    EXPECT_FALSE(parse_fit_method("Poisson_MLE").has_value());
}

// Fit window = raw bins [2, 10) of a 12-bin record; decay background window [0, 4).
CoreSettings small_window() {
    CoreSettings p;
    p.start_data = 2;
    p.stop_data = 10;
    // dt = 0.5 makes t = 0, 0.5, 1, … and is the factor in the IRF areas below.
    p.dt = 0.5;
    p.background_start_bin = 0;
    p.background_stop_bin = 4;
    p.irf_background_start_bin = 0;
    p.irf_background_stop_bin = 2;
    return p;
}

// One background setup and its expected results; variance holds the per-bin σ² before the square
// root is taken.
struct BackgroundCase {
    const char* name;
    bool back;
    bool include_background_uncertainty;
    Eigen::VectorXd decay_raw;
    double background;
    double bg_var;
    Eigen::VectorXd variance;  // before the square root
};

TEST(PrepareDataTest, BackgroundAndVarianceRules) {
    // Worked example: the fit window is bins 2..9 = 3,5,4,8,50,20,10,0. The background is the mean
    // of the window's first four bins, (3+5+4+8)/4 = 5, and bg_var = 5/4 = 1.25. Each σ² is count
    // + 1.25, e.g. 3 → 4.25. Without background uncertainty σ² is the count, with a floor of 1, so
    // the final 0 gives 1.
    const Eigen::VectorXd decay = vec({100, 100, 3, 5, 4, 8, 50, 20, 10, 0, 7, 7});
    const Eigen::VectorXd negative = vec({0, 0, -4, -2, -3, -3, 6, 1, 0, 0, 0, 0});
    const BackgroundCase cases[] = {
        {"defaults", true, true, decay, 5.0, 1.25, vec({4.25, 6.25, 5.25, 9.25, 51.25, 21.25, 11.25, 1.25})},
        {"back off", false, true, decay, 0.0, 0.0, vec({3, 5, 4, 8, 50, 20, 10, 1})},
        {"no background uncertainty", true, false, decay, 5.0, 0.0, vec({3, 5, 4, 8, 50, 20, 10, 1})},
        // Signed input: the background is clipped at 0 for the variance, negative
        // counts count as 0, the floor applies.
        {"negative background", true, true, negative, -3.0, 0.0, vec({1, 1, 1, 1, 6, 1, 1, 1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreSettings p = small_window();
        p.back = c.back;
        p.include_background_uncertainty = c.include_background_uncertainty;
        LogCapture capture;
        const PreparedDecay d = prepare_data(p, c.decay_raw, capture.control());
        // The variant without a log control must give the same σ values.
        EXPECT_EQ(prepare_data_quietly(p, c.decay_raw).poisson_sigma, d.poisson_sigma);

        ASSERT_EQ(d.raw_counts.size(), 8);
        EXPECT_EQ(d.raw_counts, c.decay_raw.segment(2, 8));
        EXPECT_DOUBLE_EQ(d.background, c.background);
        EXPECT_DOUBLE_EQ(d.bg_var, c.bg_var);
        // The signal is raw minus background with no clipping, so it may be negative. In the
        // negative case the background is −3, while bg_var uses the background clipped to 0.
        EXPECT_EQ(d.signal_counts, (d.raw_counts.array() - c.background).matrix());
        for (Eigen::Index i = 0; i < 8; ++i) {
            EXPECT_DOUBLE_EQ(d.poisson_sigma(i), std::sqrt(c.variance(i))) << i;
            // Weights are 1/σ per bin, and t starts at 0 at the first fit-window bin.
            EXPECT_DOUBLE_EQ(d.poisson_weights(i), 1.0 / d.poisson_sigma(i)) << i;
            EXPECT_EQ(d.t(i), 0.5 * static_cast<double>(i));
        }
    }
}

// The data max after subtraction is 50 − 5 = 45. The σ range line appears for every method except
// unweighted NNLS: sqrt(1.25) = 1.1180 and sqrt(51.25) = 7.1589.
TEST(PrepareDataTest, LogLinesDependOnMethod) {
    const Eigen::VectorXd decay = vec({100, 100, 3, 5, 4, 8, 50, 20, 10, 0, 7, 7});
    const std::vector<std::string> base = {"  background (data) = 5.0000 counts/bin",
                                           "  data max after background subtraction = 45.0000 counts"};
    for (std::string_view method : internal::_allowed_fit_methods) {
        SCOPED_TRACE(std::string(method));
        CoreSettings p = small_window();
        p.fit_method = *parse_fit_method(method);
        LogCapture capture;
        prepare_data(p, decay, capture.control());
        std::vector<std::string> expected = base;
        if (method != FIT_METHOD_UNWEIGHTED_NNLS) expected.push_back("  Poisson σ range = 1.1180 to 7.1589 counts");
        EXPECT_EQ(capture.lines(), expected);
    }
}

struct IrfCase {
    const char* name;
    bool back;
    double offset;
    Eigen::VectorXd samples;  // before normalisation
};

// Sample i comes from raw position start_data + i + offset, interpolated linearly between
// neighbours. For example, offset 0.5 gives (4+8)/2 = 6. Positions before bin 0, or past the last
// bin such as 11.5, give 0. With back on, the mean of the shifted window's first two samples is
// subtracted and negatives become 0. At offset 0 the samples 4,8 give a mean of 6, so 4 → 0. At
// offset −3 the outside zero enters the mean: (0+1)/2 = 0.5.
TEST(PrepareIrfTest, FractionalShiftZerosOutsideAndMovingBackground) {
    const Eigen::VectorXd irf_raw = vec({1, 2, 4, 8, 16, 32, 64, 32, 16, 8, 4, 2});
    const IrfCase cases[] = {
        {"integer offset copies raw bins", false, 0.0, vec({4, 8, 16, 32, 64, 32, 16, 8})},
        {"half a bin averages neighbours", false, 0.5, vec({6, 12, 24, 48, 48, 24, 12, 6})},
        {"before the record gives zeros", false, -3.0, vec({0, 1, 2, 4, 8, 16, 32, 64})},
        {"last raw bin is sampled exactly", false, 2.0, vec({16, 32, 64, 32, 16, 8, 4, 2})},
        {"past the record gives zeros", false, 2.5, vec({24, 48, 48, 24, 12, 6, 3, 0})},
        {"background of the shifted window", true, 0.0, vec({0, 2, 10, 26, 58, 26, 10, 2})},
        {"window moves with the offset, zeros take part", true, -3.0, vec({0, 0.5, 1.5, 3.5, 7.5, 15.5, 31.5, 63.5})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreSettings p = small_window();
        p.back = c.back;
        const Eigen::VectorXd irf = prepare_irf(p, irf_raw, c.offset);
        // Each expected IRF is scaled to unit area, measured as dt·sum with dt = 0.5.
        const double area = 0.5 * c.samples.sum();
        ASSERT_EQ(irf.size(), 8);
        for (Eigen::Index i = 0; i < 8; ++i) EXPECT_NEAR(irf(i), c.samples(i) / area, 1e-15) << i;
        EXPECT_NEAR(0.5 * irf.sum(), 1.0, 1e-14);
    }
}

// Each case leaves zero area. A constant record is removed entirely by the background, and offsets
// of 100 or −20 put every sample outside the record. The message reports the offset to three
// decimals.
TEST(PrepareIrfTest, NoSignalLeftFailsWithTheOffset) {
    const CoreSettings p = small_window();
    struct FailCase {
        Eigen::VectorXd irf_raw;
        double offset;
        const char* message;
    } const cases[] = {
        {Eigen::VectorXd::Constant(12, 5.0), 1.25,
         "IRF area is zero for offset=1.250 bins. Check bounds keep the IRF peak inside the window."},
        {vec({1, 2, 4, 8, 16, 32, 64, 32, 16, 8, 4, 2}), 100.0,
         "IRF area is zero for offset=100.000 bins. Check bounds keep the IRF peak inside the window."},
        {vec({1, 2, 4, 8, 16, 32, 64, 32, 16, 8, 4, 2}), -20.0,
         "IRF area is zero for offset=-20.000 bins. Check bounds keep the IRF peak inside the window."},
    };
    for (const auto& c : cases) {
        try {
            prepare_irf(p, c.irf_raw, c.offset);
            ADD_FAILURE() << "no error for offset " << c.offset;
        } catch (const InvalidValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(PrepareIrfTest, BackgroundOffKeepsTheBaseline) {
    CoreSettings p = small_window();
    p.back = false;
    const Eigen::VectorXd irf = prepare_irf(p, Eigen::VectorXd::Constant(12, 5.0), 0.0);
    for (Eigen::Index i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(irf(i), 0.25);  // 5 / (0.5·40)
}

TEST(PrepareGaussianIrfTest, UnitAreaAndUnderflow) {
    CoreSettings p;
    p.start_data = 0;
    p.stop_data = 200;
    p.dt = 0.1;
    p.irf_sigma_ns = 0.25;

    const Eigen::VectorXd g = prepare_gaussian_irf(p, 50.3);
    ASSERT_EQ(g.size(), 200);
    EXPECT_NEAR(0.1 * g.sum(), 1.0, 1e-13);
    Eigen::Index peak = 0;
    g.maxCoeff(&peak);
    EXPECT_EQ(peak, 50);
    EXPECT_NEAR(g(49) / g(51), std::exp(-0.5 * (1.3 * 1.3 - 0.7 * 0.7) / 6.25), 1e-12);

    // Hundreds of σ before the window: all zeros, and no error.
    const Eigen::VectorXd gone = prepare_gaussian_irf(p, -10000.0);
    // An exact all-zero result: the Gaussian underflows without the zero-area error that
    // prepare_irf raises.
    EXPECT_TRUE(gone.isZero(0.0));

    // The analysis's choice between the two: the Gaussian needs no measured IRF,
    // the measured one does.
    p.use_gaussian_irf = true;
    // With the Gaussian chosen, a null measured IRF is accepted and the result matches
    // prepare_gaussian_irf. Without it, a null IRF is refused.
    EXPECT_EQ(prepare_irf_at(p, nullptr, 50.3), g);
    p.use_gaussian_irf = false;
    EXPECT_THROW(prepare_irf_at(p, nullptr, 50.3), InvalidValueError);
}

}  // namespace
}  // namespace velorin::core
