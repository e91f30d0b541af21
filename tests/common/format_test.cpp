// SPDX-License-Identifier: MIT
#include "common/format.h"

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <string>

#include <gtest/gtest.h>

namespace velorin {
namespace {

// Pairs a double with the exact text repr must write for it.
struct ReprCase {
    double value;
    const char* text;
};

// The cases straddle the switch between fixed and exponent notation (1e15 is written in full, 1e16
// as exponent; 0.0001 fixed, 1e-05 exponent) and cover shortest round-trip digits such as 1/3,
// signed zero, infinities, NaN and the smallest subnormal.
const ReprCase kReprCases[] = {
    {8330.0, "8330.0"},   {0.0001, "0.0001"}, {1e-05, "1e-05"},  {1e16, "1e+16"},
    {-3.024, "-3.024"},   {0.1, "0.1"},       {0.0, "0.0"},      {-0.0, "-0.0"},
    {1e15, "1000000000000000.0"},             {123456789012345678.0, "1.2345678901234568e+17"},
    {0.00012345, "0.00012345"},               {1.5e-300, "1.5e-300"}, {2.5e+300, "2.5e+300"},
    {1.0 / 3.0, "0.3333333333333333"},        {0.128, "0.128"},  {65078.0, "65078.0"},
    {std::numeric_limits<double>::infinity(), "inf"},
    {-std::numeric_limits<double>::infinity(), "-inf"},
    {std::numeric_limits<double>::quiet_NaN(), "nan"},
    {5e-324, "5e-324"},
};

// Shared by the plain test and the decimal-comma locale test, so both check exactly the same
// texts.
void expect_all_formats() {
    for (const auto& c : kReprCases) EXPECT_EQ(repr(c.value), c.text) << c.text;
    // Python/printf format codes the system's texts use.
    EXPECT_EQ(format("{:.4f}", 1234.56789), "1234.5679");
    EXPECT_EQ(format("{:.3e}", 0.000123456), "1.235e-04");
    EXPECT_EQ(format("{:g}", 1e-05), "1e-05");
    EXPECT_EQ(format("{:g}", 100000.0), "100000");
    EXPECT_EQ(format("{:g}", 1e6), "1e+06");
    EXPECT_EQ(format("{:g}", 0.128), "0.128");
    // 0.1 + 0.2 is 0.30000000000000004; eight significant digits round it to 0.30000000, and g
    // drops the trailing zeros, leaving "0.3".
    EXPECT_EQ(format("{:.8g}", 0.1 + 0.2), "0.3");
    EXPECT_EQ(format("{:.8g}", 1234.567891234), "1234.5679");
    EXPECT_EQ(format("{:.8g}", 1.5e-9), "1.5e-09");
    EXPECT_EQ(format("{:+.3f}", 3.0), "+3.000");
    EXPECT_EQ(format("{:+.3f}", -0.387072), "-0.387");
    EXPECT_EQ(format("{:>3d}", 7), "  7");
    // Width 9 right-aligns the four significant digits "3.142" behind four spaces.
    EXPECT_EQ(format("{:9.4g}", 3.14159265), "    3.142");
    EXPECT_EQ(format("{:.2e}", 12345.0), "1.23e+04");
}

TEST(Format, ReprAndFormatCodesWriteTheSystemTexts) { expect_all_formats(); }

TEST(Format, GroupedIntegers) {
    // The int64 minimum has no positive counterpart in int64, so grouped must write its digits
    // without negating it.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {-1234567, "-1,234,567"},
        {12645556, "12,645,556"}, {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(grouped(n), text);
}

// Puts the C and C++ global locales back however the test ends (a failed
// ASSERT returns early), so later tests never run under decimal commas.
class GlobalLocaleRestorer {
public:
    // The C locale name is copied into a std::string at once, because the pointer setlocale
    // returns may be overwritten by the next setlocale call.
    GlobalLocaleRestorer() : c_locale_(std::setlocale(LC_ALL, nullptr)), cpp_locale_(std::locale()) {}
    ~GlobalLocaleRestorer() {
        // The C++ global locale is restored first because std::locale::global can also change the
        // C locale; restoring the C locale afterwards leaves it exactly as it was saved.
        std::locale::global(cpp_locale_);
        std::setlocale(LC_ALL, c_locale_.c_str());
    }
    GlobalLocaleRestorer(const GlobalLocaleRestorer&) = delete;
    GlobalLocaleRestorer& operator=(const GlobalLocaleRestorer&) = delete;

private:
    std::string c_locale_;
    std::locale cpp_locale_;
};

TEST(Format, DecimalCommaLocaleChangesNothing) {
    const GlobalLocaleRestorer restore;
    // setlocale returns null when the locale is not installed, and the test is then skipped
    // instead of failing.
    const char* loc = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (loc == nullptr) GTEST_SKIP() << "de_DE.UTF-8 locale not generated on this machine";
    std::locale::global(std::locale("de_DE.UTF-8"));
    char probe[32];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    // The probe confirms that printf really writes a decimal comma, so a pass below means repr and
    // format ignore the locale. If the assertion returns early, the restorer still runs.
    ASSERT_STREQ(probe, "0,5") << "the locale should really write decimal commas";
    expect_all_formats();
}

}  // namespace
}  // namespace velorin
