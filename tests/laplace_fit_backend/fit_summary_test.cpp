// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/fit_summary.h"

#include <clocale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <limits>

namespace velorin::backend {
namespace {

// Builds a result with fixed values. The 64978-entry time axis sets the bin count, and the NaN
// tail region stands for a region with no bins.
FitResult summary_result(const std::string& method) {
    FitResult r;
    r.fit_method = method;
    r.config.fit_method = method;
    r.data_name = "sample.phu";
    r.irf_name = "irf.phu";
    r.time_ns.assign(64978, 0.0);
    r.elapsed_seconds = 12.345678;
    r.background = 3.14159265358979;
    r.lambda_used = 0.1;
    r.offset_used = -3.024;
    r.tau_rise_used = 1.896;
    r.sum_squared_residuals = 130000.0;
    r.wls_chi_square = 65012.3456789;
    r.wls_chi_square_per_bin = 1.000529;
    r.pearson_chi_square = 64000.5;
    r.pearson_chi_square_per_bin = 0.98496;
    r.poisson_deviance = 66000.25;
    r.poisson_deviance_per_bin = 1.0157;
    r.photon_fractions = {0.25, 0.5, 0.25};
    r.region_deviance_per_bin = {2.5, 1.01, std::numeric_limits<double>::quiet_NaN()};
    return r;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// Keeps only the quantity and the text, leaving out each row's number, so rows can be compared as
// string pairs.
Rows as_pairs(const std::vector<SummaryRow>& rows) {
    Rows out;
    for (const auto& row : rows) out.emplace_back(row.quantity, row.value);
    return out;
}

// The sixteen rows of the window and the command line, then the regions' deviances.
TEST(FitSummary, RowsPerMethod) {
    // The offset's nanosecond figure is −3.024 × 0.128. The background is shown to 8 significant
    // digits, the elapsed time to two decimals, and the bin count with a thousands separator.
    const Rows common_head = {
        {"Decay", "sample.phu"},
        {"IRF", "irf.phu"},
        {"Fitted bins", "64,978"},
        {"Elapsed time", "12.35 s"},
        {"Background", "3.1415927 counts/bin"},
        {"Selected lambda", "0.1"},
        {"IRF offset", "-3.024 bins  (-0.387072 ns)"},
        {"Rise time", "1.896 ns"},
    };
    // The NaN tail deviance is shown as "no bins".
    const Rows common_tail = {
        {"Pearson chi-square", "64000.5"},
        {"Pearson chi-square / bin", "0.98496"},
        {"Poisson deviance", "66000.25"},
        {"Poisson deviance / bin", "1.0157"},
        {"Photon fractions sum", "1"},
        {"Poisson deviance / bin, rise", "2.5"},
        {"Poisson deviance / bin, body", "1.01"},
        {"Poisson deviance / bin, tail", "no bins"},
    };
    struct Case {
        const char* method;
        Rows head;
        Rows primary;
    };
    // The unweighted per-bin value is 130000 / 64978 ≈ 2.0006772. The WLS chi-square rounds to
    // 65012.346, with 8 significant digits.
    const Case cases[] = {
        {"poisson_wls", {{"Fit method", "Poisson-weighted chi-square (poisson_wls)"}},
         {{"Poisson-weighted chi-square", "65012.346"}, {"Poisson-weighted chi-square / bin", "1.000529"}}},
        {"unweighted_nnls", {{"Fit method", "Unweighted NNLS (unweighted_nnls)"}},
         {{"Unweighted sum of squared residuals", "130000"}, {"Unweighted sum of squared residuals / bin", "2.0006772"}}},
        {"poisson_mle", {{"Fit method", "Poisson MLE / MLS (poisson_mle)"}},
         {{"Poisson deviance", "66000.25"}, {"Poisson deviance / bin", "1.0157"}}},
    };
    for (const auto& c : cases) {
        Rows expected = c.head;
        expected.insert(expected.end(), common_head.begin(), common_head.end());
        expected.insert(expected.end(), c.primary.begin(), c.primary.end());
        expected.insert(expected.end(), common_tail.begin(), common_tail.end());
        // 1 method row, 8 head rows, 2 primary rows and 8 tail rows make 19.
        ASSERT_EQ(expected.size(), 19u);
        EXPECT_EQ(as_pairs(summary_rows(summary_result(c.method))), expected) << c.method;
    }
}

// Rows by index: 2 is the IRF, 3 the fitted bins, 8 the rise time, 10 the primary value per bin
// and 15 the photon fraction sum. An IRF name that is missing or empty both read "experimental
// array".
TEST(FitSummary, AbsentValuesAndEmptyWindow) {
    FitResult r = summary_result("unweighted_nnls");
    r.irf_name.reset();
    r.tau_rise_used.reset();
    r.time_ns.clear();  // the per-bin divisor never drops below one bin
    r.photon_fractions.clear();
    const auto rows = summary_rows(r);
    EXPECT_EQ(rows[2].value, "experimental array");
    EXPECT_EQ(rows[3].value, "0");
    EXPECT_EQ(rows[8].value, "not included");
    // With no bins the divisor is 1, so the per-bin value equals the whole sum.
    EXPECT_EQ(rows[10].value, "130000");
    EXPECT_EQ(rows[15].value, "0");
    r.irf_name = "";
    EXPECT_EQ(summary_rows(r)[2].value, "experimental array");
}

// The numbers behind the texts are the result's own, not the rounded texts read back.
TEST(FitSummary, RowsCarryTheirUnroundedNumbers) {
    FitResult r = summary_result("unweighted_nnls");
    const auto rows = summary_rows(r);
    // The text-only rows (method, decay and IRF) carry no number.
    for (const std::size_t text_row : {0u, 1u, 2u}) EXPECT_FALSE(rows[text_row].number) << rows[text_row].quantity;
    EXPECT_EQ(rows[3].number, 64978.0);
    EXPECT_EQ(rows[4].number, 12.345678);
    EXPECT_EQ(rows[5].number, 3.14159265358979);
    EXPECT_EQ(rows[7].number, -3.024);  // bins, as the text's first unit
    EXPECT_EQ(rows[8].number, 1.896);
    EXPECT_EQ(rows[10].number, 130000.0 / 64978.0);
    EXPECT_EQ(rows[15].number, 1.0);
    r.tau_rise_used.reset();
    EXPECT_FALSE(summary_rows(r)[8].number);
}

// Under a decimal-comma locale the text must still use points. The locale is reset to "C" before
// any check, so it is restored even if an expectation fails.
TEST(FitSummary, DecimalCommaLocaleChangesNothing) {
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
    const auto rows = summary_rows(summary_result("poisson_wls"));
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(rows[7].value, "-3.024 bins  (-0.387072 ns)");
}

}  // namespace
}  // namespace velorin::backend
