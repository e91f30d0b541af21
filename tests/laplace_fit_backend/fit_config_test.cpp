// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/fit_config.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "laplace_fit_backend/config_text.h"
#include "core/core_settings.h"
#include "core/fit_methods.h"
#include "core/convolution_kernel.h"
#include "core/lambda_rule.h"

namespace velorin::backend {
namespace {

// Shared non-finite inputs for the validation and stop-bin cases below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Checks the scalar defaults, then checks that CONFIG_FIELDS lists every field by name in exactly
// this order.
TEST(FitConfig, DefaultsInDeclaredOrder) {
    const FitConfig c;
    EXPECT_EQ(c.fit_method, "poisson_wls");
    EXPECT_EQ(c.start_data, 100);
    EXPECT_EQ(c.maxtime, 8330.0);
    EXPECT_EQ(c.dt, 0.128);
    EXPECT_EQ(c.offset_irf, -3.024);
    EXPECT_EQ(c.M, 500);
    EXPECT_EQ(c.n_lambda_test, 20);
    EXPECT_TRUE(c.back);
    EXPECT_TRUE(c.include_rise_time);
    EXPECT_FALSE(c.use_gaussian_irf);

    const char* expected[] = {
        "fit_method", "back", "background_start_bin", "background_stop_bin", "irf_background_start_bin",
        "irf_background_stop_bin", "start_data", "maxtime", "dt", "poisson_variance_floor",
        "include_background_uncertainty", "regularize_normalized_alpha", "auto_offset", "offset_irf",
        "offset_search_min", "offset_search_max", "use_gaussian_irf", "irf_sigma_ns", "include_rise_time",
        "auto_rise", "tau_rise_fixed", "tau_rise_min", "tau_rise_max", "auto_tau_rise_max", "n_alternating_iter",
        "k_min", "k_max", "M", "n_lambda_test", "lambda_start", "lambda_min", "lambda_max",
        "lambda_rule", "excitation_period_ns", "kernel_bins"};
    // The size is asserted first, so the index loop below can never read past either list.
    ASSERT_EQ(CONFIG_FIELDS.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(CONFIG_FIELDS[i].name, expected[i]);
}

// A configuration field compared with its core setting (the method by its text).
template <typename T>
bool same_setting(const T& config_value, const T& core_value) {
    return config_value == core_value;
}
bool same_setting(const std::string& config_value, core::FitMethod core_value) {
    return config_value == core::fit_method_text(core_value);
}
bool same_setting(const std::string& config_value, core::LambdaRule core_value) {
    return config_value == core::lambda_rule_text(core_value);
}
bool same_setting(const std::string& config_value, core::KernelBins core_value) {
    return config_value == core::kernel_bins_text(core_value);
}

// The defaults are typed twice, here and in the core's settings; a field whose
// two defaults drift apart fails here. The one intended difference: the core's
// own solver default is "unweighted_nnls", a fit's is "poisson_wls".
TEST(FitConfig, DefaultsAgreeWithTheCoreSettings) {
    const FitConfig config;
    const core::CoreSettings core_defaults;
    std::vector<std::string> differing;
// VELORIN_FIT_CONFIG_FIELDS expands the given macro once per field with (type, name, default,
// description). Here each expansion records the field's name when its two defaults disagree.
// Because it reads core_defaults.name, a config field with no same-named CoreSettings member fails
// to compile.
#define VELORIN_COMPARE_DEFAULT(type, name, default_value, description) \
    if (!same_setting(config.name, core_defaults.name)) differing.push_back(#name);
    VELORIN_FIT_CONFIG_FIELDS(VELORIN_COMPARE_DEFAULT)
#undef VELORIN_COMPARE_DEFAULT
    EXPECT_EQ(differing, std::vector<std::string>{"fit_method"});
    // Pins the core side of the one allowed difference, so a change to either default breaks the
    // expectation above.
    EXPECT_EQ(core_defaults.fit_method, core::FitMethod::unweighted_nnls);
    // With the config defaults, 8330 / 0.128 = 65078.125 truncates to 65078. The core's stored
    // stop_data must hold that same number.
    EXPECT_EQ(config.stop_data(), core_defaults.stop_data);
}

// Every field reaches the core's settings of a run, with the stop channel; the
// solver limits the configuration does not carry keep the core's defaults.
TEST(FitConfig, CoreSettingsCarryEveryField) {
    // Every field is set away from its default. The macro check below then fails for any field
    // this list skips.
    FitConfig config;
    config.fit_method = "poisson_mle";
    config.back = false;
    config.background_start_bin = 3;
    config.background_stop_bin = 17;
    config.irf_background_start_bin = 4;
    config.irf_background_stop_bin = 19;
    config.start_data = 11;
    config.maxtime = 100.0;
    config.dt = 0.25;
    config.poisson_variance_floor = 2.5;
    config.include_background_uncertainty = false;
    config.regularize_normalized_alpha = false;
    config.auto_offset = true;
    config.offset_irf = 1.5;
    config.offset_search_min = -7.0;
    config.offset_search_max = 9.0;
    config.use_gaussian_irf = true;
    config.irf_sigma_ns = 0.3;
    config.include_rise_time = false;
    config.auto_rise = true;
    config.tau_rise_fixed = 0.7;
    config.tau_rise_min = 0.02;
    config.tau_rise_max = 1.1;
    config.auto_tau_rise_max = true;
    config.n_alternating_iter = 5;
    config.k_min = 0.01;
    config.k_max = 50.0;
    config.M = 77;
    config.n_lambda_test = 9;
    config.lambda_start = 0.3;
    config.lambda_min = 0.02;
    config.lambda_max = 200.0;
    config.lambda_rule = "discrepancy";
    config.excitation_period_ns = 12.5;
    config.kernel_bins = "integrated";
    const FitConfig defaults;
    const core::CoreSettings s = config.core_settings();
    std::vector<std::string> lost;
// Each expansion first proves the test changed the field, then records the field's name if
// core_settings did not carry the value over.
#define VELORIN_CHECK_CARRIED(type, name, default_value, description)                             \
    EXPECT_FALSE(config.name == defaults.name) << #name " is not set by this test"; \
    if (!same_setting(config.name, s.name)) lost.push_back(#name);
    VELORIN_FIT_CONFIG_FIELDS(VELORIN_CHECK_CARRIED)
#undef VELORIN_CHECK_CARRIED
    EXPECT_EQ(lost, std::vector<std::string>{});
    // maxtime / dt = 100 / 0.25 = 400.
    EXPECT_EQ(s.stop_data, 400);
    // Solver settings the config has no field for keep the core's own defaults.
    EXPECT_EQ(s.poisson_mle_maxiter, core::CoreSettings{}.poisson_mle_maxiter);
    EXPECT_EQ(s.kernel_representation, core::KernelRepresentation::automatic);

    // Each invalid text is tried alone: the previous field is set back to a valid value before the
    // next one is broken. "nnls", "gcv" and "binned" are not among the accepted names, so each
    // throws.
    config.fit_method = "nnls";
    EXPECT_THROW(config.core_settings(), InvalidValueError);
    config.fit_method = "poisson_mle";
    config.lambda_rule = "gcv";
    EXPECT_THROW(config.core_settings(), InvalidValueError);
    config.lambda_rule = "lcurve";
    config.kernel_bins = "binned";
    EXPECT_THROW(config.core_settings(), InvalidValueError);
}

// Finiteness is checked before the sign of dt: an infinite dt reports the finite message, not the
// dt message. 1e300 / 1e-300 has finite inputs but overflows to inf, so it reaches the 64-bit
// range check. 1e19 is above the int64 maximum of about 9.22e18. A quotient that is finite and in
// range is truncated toward zero.
TEST(FitConfig, StopDataTruncatesAndFailsCleanly) {
    struct Case {
        double maxtime, dt;
        std::int64_t stop;
        const char* message;
    };
    const Case cases[] = {
        {8330.0, 0.128, 65078, nullptr},
        {0.3, 0.1, 2, nullptr},  // 2.9999999999999996, never rounded up
        {12.8, 0.128, 100, nullptr},
        {kNaN, 0.128, 0, "maxtime and dt must be finite before stop_data is computed"},
        {8330.0, kInf, 0, "maxtime and dt must be finite before stop_data is computed"},
        {8330.0, 0.0, 0, "dt must be greater than zero"},
        {8330.0, -0.1, 0, "dt must be greater than zero"},
        {1e300, 1e-300, 0, "maxtime / dt = inf does not fit a 64-bit integer stop bin"},
        {1e19, 1.0, 0, "maxtime / dt = 1e+19 does not fit a 64-bit integer stop bin"},
    };
    for (const auto& c : cases) {
        FitConfig config;
        config.maxtime = c.maxtime;
        config.dt = c.dt;
        if (c.message == nullptr) {
            EXPECT_EQ(config.stop_data(), c.stop) << c.maxtime << " / " << c.dt;
        } else {
            try {
                (void)config.stop_data();
                ADD_FAILURE() << "no failure for " << c.message;
            } catch (const InvalidValueError& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

// A small valid setting: 50 fitted bins over channels [10, 60) of 64.
FitConfig small_config() {
    // 7.5 / 0.125 = 60 exactly. With start_data 10 that leaves 50 fitted bins, and the background
    // windows [0, 10) of both curves fit inside them. The validation test pairs this with 64 decay
    // and 64 IRF channels; 64 × 0.125 gives the 8 ns record length that the width limits below
    // quote.
    FitConfig c;
    c.start_data = 10;
    c.dt = 0.125;
    c.maxtime = 7.5;  // exactly 60 channels: binary-exact values keep the quotient exact
    c.background_stop_bin = 10;
    c.irf_background_stop_bin = 10;
    return c;
}

struct ValidationCase {
    const char* label;
    std::function<void(FitConfig&, std::vector<double>& decay, std::optional<std::vector<double>>& irf)> change;
    const char* message;  // nullptr: passes
};

const std::vector<ValidationCase>& validation_cases() {
    using D = std::vector<double>;
    using I = std::optional<std::vector<double>>;
    // Some cases break two rules at once, and so fix the order in which validate checks them. "1
    // wrong case" also empties the decay yet expects the fit_method message. "5 dt" pairs a NaN dt
    // with an infinite maxtime and expects the dt message. "11 decay window before IRF window"
    // breaks both windows and expects the decay's message. Several cases also show that a rule
    // applies only when its feature is on: the offset search bounds, the rise times and the
    // Gaussian width.
    static const std::vector<ValidationCase> cases = {
        {"valid", [](FitConfig&, D&, I&) {}, nullptr},
        {"1 wrong case", [](FitConfig& c, D& d, I&) { c.fit_method = "Poisson_WLS"; d.clear(); },
         "fit_method must be one of ['poisson_mle', 'poisson_wls', 'unweighted_nnls']"},
        {"1 empty", [](FitConfig& c, D&, I&) { c.fit_method = ""; },
         "fit_method must be one of ['poisson_mle', 'poisson_wls', 'unweighted_nnls']"},
        {"2", [](FitConfig&, D& d, I&) { d.clear(); }, "decay_counts must be a non-empty one-dimensional array"},
        {"3 nan", [](FitConfig&, D& d, I&) { d[3] = kNaN; }, "decay_counts must contain only finite values"},
        {"3 inf", [](FitConfig& c, D& d, I&) { c.fit_method = "unweighted_nnls"; d[3] = -kInf; },
         "decay_counts must contain only finite values"},
        {"4 wls", [](FitConfig&, D& d, I&) { d[3] = -1.0; },
         "Poisson WLS/MLE requires non-negative raw decay counts. Use Unweighted NNLS for already "
         "background-subtracted signed data."},
        {"4 mle", [](FitConfig& c, D& d, I&) { c.fit_method = "poisson_mle"; d[3] = -1.0; },
         "Poisson WLS/MLE requires non-negative raw decay counts. Use Unweighted NNLS for already "
         "background-subtracted signed data."},
        {"4 nnls passes", [](FitConfig& c, D& d, I&) { c.fit_method = "unweighted_nnls"; d[3] = -1.0; }, nullptr},
        {"4 negative zero passes", [](FitConfig&, D& d, I&) { d[3] = -0.0; }, nullptr},
        {"5 dt", [](FitConfig& c, D&, I&) { c.dt = kNaN; c.maxtime = kInf; }, "dt must be finite"},
        {"5 maxtime", [](FitConfig& c, D&, I&) { c.maxtime = kInf; }, "maxtime must be finite"},
        {"6", [](FitConfig& c, D&, I&) { c.dt = 0.0; c.maxtime = -1.0; }, "dt must be greater than zero"},
        {"7", [](FitConfig& c, D&, I&) { c.maxtime = -0.0; }, "maxtime must be greater than zero"},
        {"8", [](FitConfig& c, D&, I&) { c.start_data = -1; }, "start_data must be at least 0"},
        {"9 exact quotient", [](FitConfig& c, D&, I&) { c.maxtime = 1.25; },
         "int(maxtime / dt) must be greater than start_data; it is 10 for the current settings"},
        {"9 12.8/0.128", [](FitConfig& c, D&, I&) { c.start_data = 100; c.dt = 0.128; c.maxtime = 12.8; },
         "int(maxtime / dt) must be greater than start_data; it is 100 for the current settings"},
        {"10", [](FitConfig& c, D&, I&) { c.maxtime = 8.125; }, "fit stop bin 65 exceeds the 64 decay channels"},
        {"10 default vs 4096", [](FitConfig& c, D& d, I& i) { c = FitConfig{}; d.assign(4096, 1.0); i = d; },
         "fit stop bin 65078 exceeds the 4096 decay channels"},
        {"10 default vs 65536", [](FitConfig& c, D& d, I& i) { c = FitConfig{}; d.assign(65536, 1.0); i = d; },
         nullptr},
        {"11a", [](FitConfig& c, D&, I&) { c.background_start_bin = -1; }, "background_start_bin must be at least 0"},
        {"11b", [](FitConfig& c, D&, I&) { c.background_stop_bin = 0; },
         "background_stop_bin must be at least 1"},
        {"11c", [](FitConfig& c, D&, I&) { c.background_start_bin = 5; c.background_stop_bin = 5; },
         "background start bin must be less than its stop bin"},
        {"11d edge passes", [](FitConfig& c, D&, I&) { c.background_stop_bin = 50; }, nullptr},
        {"11d", [](FitConfig& c, D&, I&) { c.background_stop_bin = 51; },
         "background stop bin 51 exceeds the 50-bin fit window"},
        {"11a IRF", [](FitConfig& c, D&, I&) { c.irf_background_start_bin = -1; },
         "IRF background_start_bin must be at least 0"},
        {"11b IRF", [](FitConfig& c, D&, I&) { c.irf_background_stop_bin = 0; },
         "IRF background_stop_bin must be at least 1"},
        {"11c IRF", [](FitConfig& c, D&, I&) { c.irf_background_start_bin = 3; c.irf_background_stop_bin = 3; },
         "IRF background start bin must be less than its stop bin"},
        {"11d IRF", [](FitConfig& c, D&, I&) { c.irf_background_stop_bin = 51; },
         "IRF background stop bin 51 exceeds the 50-bin fit window"},
        {"11 decay window before IRF window",
         [](FitConfig& c, D&, I&) { c.irf_background_start_bin = -1; c.background_stop_bin = 51; },
         "background stop bin 51 exceeds the 50-bin fit window"},
        {"12 finite", [](FitConfig& c, D&, I&) { c.poisson_variance_floor = kNaN; },
         "poisson_variance_floor must be finite"},
        {"12 positive", [](FitConfig& c, D&, I&) { c.poisson_variance_floor = 0.0; },
         "poisson_variance_floor must be greater than zero"},
        {"13 offset_irf", [](FitConfig& c, D&, I&) { c.offset_irf = kInf; }, "offset_irf must be finite"},
        {"13 min", [](FitConfig& c, D&, I&) { c.offset_search_min = -kInf; }, "offset_search_min must be finite"},
        {"13 max", [](FitConfig& c, D&, I&) { c.offset_search_max = kNaN; }, "offset_search_max must be finite"},
        {"14 equal bounds without search", [](FitConfig& c, D&, I&) { c.offset_search_min = c.offset_search_max = 2; },
         nullptr},
        {"14 equal bounds with search",
         [](FitConfig& c, D&, I&) { c.auto_offset = true; c.offset_search_min = c.offset_search_max = 2; },
         "offset_search_min must be less than offset_search_max"},
        {"14 offset at the record's length passes", [](FitConfig& c, D&, I&) { c.offset_irf = -64.0; }, nullptr},
        {"14 offset beyond the record", [](FitConfig& c, D&, I&) { c.offset_irf = 1e300; },
         "offset_irf must lie within ±64 bins (the decay's length); it is 1e+300"},
        {"14 search bounds beyond the record unused", [](FitConfig& c, D&, I&) { c.offset_search_max = 65.0; },
         nullptr},
        {"14 search bound beyond the record", [](FitConfig& c, D&, I&) { c.auto_offset = true; c.offset_search_max = 65.0; },
         "offset_search_max must lie within ±64 bins (the decay's length); it is 65"},
        {"15 always", [](FitConfig& c, D&, I&) { c.irf_sigma_ns = kNaN; }, "irf_sigma_ns must be finite"},
        {"16", [](FitConfig& c, D&, I&) { c.use_gaussian_irf = true; c.irf_sigma_ns = 0.0; },
         "irf_sigma_ns must be greater than zero"},
        {"16 width of the whole record passes", [](FitConfig& c, D&, I&) { c.use_gaussian_irf = true; c.irf_sigma_ns = 8.0; },
         nullptr},
        {"16 wider than the record", [](FitConfig& c, D&, I&) { c.use_gaussian_irf = true; c.irf_sigma_ns = 1e300; },
         "irf_sigma_ns must be at most the record's length, 8 ns; it is 1e+300"},
        {"16 IRF not examined", [](FitConfig& c, D&, I& i) { c.use_gaussian_irf = true; i = D{-1.0, kNaN}; }, nullptr},
        {"16 no IRF passes", [](FitConfig& c, D&, I& i) { c.use_gaussian_irf = true; i.reset(); }, nullptr},
        {"17a", [](FitConfig&, D&, I& i) { i.reset(); }, "an experimental IRF is required when use_gaussian_irf is False"},
        {"17b", [](FitConfig&, D&, I& i) { i->clear(); }, "irf_counts must be a non-empty one-dimensional array"},
        {"17c negative", [](FitConfig&, D&, I& i) { (*i)[0] = -1.0; }, "irf_counts must contain finite, non-negative counts"},
        {"17c nan", [](FitConfig&, D&, I& i) { (*i)[0] = kNaN; }, "irf_counts must contain finite, non-negative counts"},
        {"17d", [](FitConfig&, D&, I& i) { i->resize(59); }, "fit stop bin 60 exceeds the 59 IRF channels"},
        {"18 without rise", [](FitConfig& c, D&, I&) { c.include_rise_time = false; c.tau_rise_fixed = -5; }, nullptr},
        {"18 nan without rise", [](FitConfig& c, D&, I&) { c.include_rise_time = false; c.tau_rise_fixed = kNaN; },
         "tau_rise_fixed must be finite"},
        {"18 min", [](FitConfig& c, D&, I&) { c.tau_rise_min = kNaN; }, "tau_rise_min must be finite"},
        {"18 max", [](FitConfig& c, D&, I&) { c.tau_rise_max = kInf; }, "tau_rise_max must be finite"},
        {"19 auto min", [](FitConfig& c, D&, I&) { c.auto_rise = true; c.tau_rise_min = 0.0; },
         "tau_rise_min must be greater than zero"},
        {"19 auto order", [](FitConfig& c, D&, I&) { c.auto_rise = true; c.tau_rise_min = 1.9; },
         "tau_rise_min must be less than tau_rise_max"},
        {"19 fixed", [](FitConfig& c, D&, I&) { c.tau_rise_fixed = 0.0; }, "tau_rise_fixed must be greater than zero"},
        {"19 fixed longer than the record", [](FitConfig& c, D&, I&) { c.tau_rise_fixed = 1e300; },
         "tau_rise_fixed must be at most the record's length, 8 ns; it is 1e+300"},
        {"19 fixed long but unused", [](FitConfig& c, D&, I&) { c.include_rise_time = false; c.tau_rise_fixed = 1e300; },
         nullptr},
        {"19 fixed ignored while searching", [](FitConfig& c, D&, I&) { c.auto_rise = true; c.tau_rise_fixed = -1; },
         nullptr},
        {"20", [](FitConfig& c, D&, I&) { c.n_alternating_iter = 0; }, "n_alternating_iter must be at least 1"},
        {"21 finite", [](FitConfig& c, D&, I&) { c.k_max = kInf; }, "k_max must be finite"},
        {"21 equal", [](FitConfig& c, D&, I&) { c.k_min = c.k_max = 1.0; }, "rate bounds must satisfy 0 < k_min < k_max"},
        {"21 zero", [](FitConfig& c, D&, I&) { c.k_min = 0.0; }, "rate bounds must satisfy 0 < k_min < k_max"},
        {"22 three passes", [](FitConfig& c, D&, I&) { c.M = 3; }, nullptr},
        {"22", [](FitConfig& c, D&, I&) { c.M = 2; }, "M must be at least 3"},
        {"23", [](FitConfig& c, D&, I&) { c.n_lambda_test = 0; }, "n_lambda_test must be at least 1"},
        {"23 at the limit passes", [](FitConfig& c, D&, I&) { c.n_lambda_test = MAX_LAMBDA_TESTS; }, nullptr},
        {"23 beyond any use", [](FitConfig& c, D&, I&) { c.n_lambda_test = 9223372036854775807; },
         "n_lambda_test must be at most 10000 (one fit per strength); it is 9223372036854775807"},
        {"24", [](FitConfig& c, D&, I&) { c.lambda_max = kNaN; }, "lambda_max must be finite"},
        {"25 zero passes", [](FitConfig& c, D&, I&) { c.lambda_start = 0.0; }, nullptr},
        {"25", [](FitConfig& c, D&, I&) { c.lambda_start = -0.1; }, "lambda_start must be non-negative"},
        {"26 fixed strength ignores bounds",
         [](FitConfig& c, D&, I&) { c.n_lambda_test = 1; c.lambda_min = c.lambda_max = 0.0; }, nullptr},
        {"26", [](FitConfig& c, D&, I&) { c.lambda_min = 0.0; },
         "L-curve bounds must satisfy 0 < lambda_min < lambda_max"},
        {"26 order", [](FitConfig& c, D&, I&) { c.lambda_min = 5000.0; },
         "L-curve bounds must satisfy 0 < lambda_min < lambda_max"},
        {"27 discrepancy passes", [](FitConfig& c, D&, I&) { c.lambda_rule = "discrepancy"; }, nullptr},
        {"27", [](FitConfig& c, D&, I&) { c.lambda_rule = "Discrepancy"; },
         "lambda_rule must be one of ['discrepancy', 'lcurve']"},
        {"27 empty", [](FitConfig& c, D&, I&) { c.lambda_rule = ""; },
         "lambda_rule must be one of ['discrepancy', 'lcurve']"},
        {"27 integrated passes", [](FitConfig& c, D&, I&) { c.kernel_bins = "integrated"; }, nullptr},
        {"27 bins", [](FitConfig& c, D&, I&) { c.kernel_bins = "Integrated"; },
         "kernel_bins must be one of ['integrated', 'sampled']"},
    };
    // Worked numbers behind the messages. 1.25 / 0.125 = 10, which is not greater than start_data
    // 10. 8.125 / 0.125 = 65, one more than the 64 decay channels. A background stop of 51 exceeds
    // the 60 − 10 = 50-bin window. Offsets are bounded by ±64 bins, the decay's length, so −64
    // passes and 65 fails. Widths and rise times are bounded by 64 × 0.125 = 8 ns.
    return cases;
}

// The cases run in list order. A case that passes while expecting a message fails with "passed",
// and a case that throws while expecting none reports the thrown text.
TEST(FitConfigValidation, EveryRuleInOrderWithItsMessage) {
    for (const auto& vc : validation_cases()) {
        FitConfig config = small_config();
        std::vector<double> decay(64, 5.0);
        std::optional<std::vector<double>> irf = std::vector<double>(64, 2.0);
        vc.change(config, decay, irf);
        // Left empty when the case removed the IRF, so the rules for a missing experimental IRF
        // are reached.
        std::optional<CountView> irf_view;
        if (irf) irf_view = CountView(*irf);
        try {
            config.validate(decay, irf_view);
            EXPECT_EQ(vc.message, nullptr) << vc.label << ": passed";
        } catch (const InvalidValueError& e) {
            if (vc.message == nullptr) ADD_FAILURE() << vc.label << ": " << e.what();
            else EXPECT_STREQ(e.what(), vc.message) << vc.label;
        }
    }
}

// validate also takes integer vectors of other element types. A −1 in an int32 decay is refused
// under the default poisson_wls and accepted under unweighted_nnls, as in the double cases "4".
TEST(FitConfigValidation, LooksAtIntegerVectorsInTheirOwnType) {
    FitConfig config = small_config();
    const std::vector<std::int32_t> signed_decay(64, 3);
    std::vector<std::int32_t> negative = signed_decay;
    negative[7] = -1;
    const std::vector<std::uint16_t> irf(64, 1);
    EXPECT_NO_THROW(config.validate(signed_decay, irf));
    EXPECT_THROW(config.validate(negative, irf), InvalidValueError);
    config.fit_method = "unweighted_nnls";
    EXPECT_NO_THROW(config.validate(negative, irf));
}

// Integer input is converted to doubles. The snapshot owns its values: changing the source
// afterwards leaves the snapshot unchanged. The messages use the name passed in.
TEST(CountSnapshot, CopiesConvertsAndRefuses) {
    const std::vector<std::int64_t> ints{3, 2, 1};
    const auto copy = internal::_count_snapshot("decay_counts", ints);
    EXPECT_EQ(copy, (std::vector<double>{3.0, 2.0, 1.0}));

    std::vector<double> source{1.0, -0.0, 2.0};
    auto snapshot = internal::_count_snapshot("irf_counts", source);
    source[0] = 99.0;
    EXPECT_EQ(snapshot[0], 1.0);  // an independent copy

    struct Case {
        std::vector<double> values;
        bool allow_negative;
        const char* message;
    };
    // Empty input is refused first. Non-finite values are refused even when negatives are allowed.
    // Negatives are refused unless allow_negative is true; −0.0 in the earlier source is not
    // counted as negative.
    const Case cases[] = {
        {{}, false, "decay_counts must not be empty"},
        {{1.0, kNaN}, false, "decay_counts contains non-finite values"},
        {{1.0, -kInf}, true, "decay_counts contains non-finite values"},
        {{1.0, -1.0}, false, "decay_counts contains negative counts"},
        {{1.0, -1.0}, true, nullptr},
    };
    for (const auto& c : cases) {
        try {
            const auto out = internal::_count_snapshot("decay_counts", c.values, c.allow_negative);
            EXPECT_EQ(c.message, nullptr);
            EXPECT_EQ(out, c.values);
        } catch (const InvalidValueError& e) {
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.message);
        }
    }

    // 1e400 is finite as a long double but lies beyond the range of double, and the snapshot
    // refuses it.
    const std::vector<long double> huge{1.0L, 1e400L};
    EXPECT_THROW((void)internal::_count_snapshot("decay_counts", huge), InvalidValueError);
}


// The bootstrap's keys ride along in a preset without being fit fields: read
// back as written, never in `given`, refused when not a whole number ≥ 0.
TEST(ConfigText, BootstrapKeysAreOptionalAndRoundTrip) {
    // M = 50 makes the written preset differ from the defaults. read must come back equal to
    // config field for field.
    FitConfig config;
    config.M = 50;
    const std::string text = config_preset_text(config, {.samples = 200, .seed = 9});
    FitConfig read;
    PresetBootstrap bootstrap;
    std::set<std::string> given;
    // given collects the field keys the text set. Its size equals CONFIG_FIELDS.size(), so the
    // preset writes every field and the bootstrap keys are not counted as fields.
    apply_config_json(read, text, "p.json", &given, &bootstrap);
    EXPECT_EQ(read, config);
    EXPECT_EQ(bootstrap.samples, 200);
    EXPECT_EQ(bootstrap.seed, 9);
    EXPECT_EQ(given.size(), CONFIG_FIELDS.size());
    // Without bootstrap settings the preset text contains no bootstrap key at all.
    EXPECT_EQ(config_preset_text(config).find("bootstrap"), std::string::npos);

    PresetBootstrap none;
    // A preset without the keys leaves both optionals empty. A null given is accepted.
    apply_config_json(read, R"({"M": 40})", "p.json", nullptr, &none);
    EXPECT_FALSE(none.samples.has_value());
    EXPECT_FALSE(none.seed.has_value());
    // Without a place for them (the command line) the keys are accepted all the same.
    EXPECT_NO_THROW(apply_config_json(read, R"({"bootstrap_samples": 5})", "p.json"));

    // Messages name the file and the field. A string value is quoted with single quotes, an array
    // is described as "an array", and a key given twice is refused on its own.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"bootstrap_samples": -1})", "p.json: field 'bootstrap_samples' expects a whole number of at least 0, got -1"},
        {R"({"bootstrap_seed": 1.5})", "p.json: field 'bootstrap_seed' expects a whole number of at least 0, got 1.5"},
        {R"({"bootstrap_seed": "7"})", "p.json: field 'bootstrap_seed' expects a whole number of at least 0, got '7'"},
        {R"({"bootstrap_seed": [7]})", "p.json: field 'bootstrap_seed' expects a whole number of at least 0, got an array"},
        {R"({"bootstrap_seed": 1, "bootstrap_seed": 2})", "p.json: field 'bootstrap_seed' is given twice"},
    };
    // Every refused text must throw ConfigTextError with exactly its message; a text that is
    // accepted is reported as a failure.
    for (const auto& [json, message] : refused) {
        try {
            apply_config_json(read, json, "p.json", nullptr, &none);
            ADD_FAILURE() << json;
        } catch (const ConfigTextError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

}  // namespace
}  // namespace velorin::backend
