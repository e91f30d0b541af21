// SPDX-License-Identifier: MIT
#include "histogram_file_io/generic_ascii_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "histogram_file_io/file_builders.h"

namespace velorin::histogram_file_io {
namespace {

using velorin::testing::error_message;
using velorin::testing::ScratchFolder;

// The first line is not a number pair, so it is skipped as a title. The origin is the first time
// value, the width comes from the two steps of 0.2, and the reader reports one curve whose
// declared channel count is the number of rows read.
TEST(GenericAscii, SelfTestSampleIsExact) {
    ScratchFolder dir;
    const auto path = dir.write("sample.txt", "time_ns signal\n0.0 10\n0.2 7.5\n0.4 3\n");
    const LoadedCurve p = read_generic_ascii(path);
    EXPECT_EQ(p.counts, (std::vector<double>{10.0, 7.5, 3.0}));
    EXPECT_EQ(p.bin_width_ns, 0.2);  // exactly the double nearest 0.2
    EXPECT_EQ(p.channels_declared, 3);
    EXPECT_EQ(p.time_origin_ns, 0.0);
    EXPECT_EQ(p.source_format, "Generic two-column ASCII (time in ns)");
    EXPECT_EQ(p.curve_index, 0);
    EXPECT_EQ(p.curve_count, 1);
}

// Each case pairs an input layout with the counts, bin width and origin it must give. For example,
// "semicolons with decimal commas" reads times 1,5 2,0 2,5 as 1.5, 2.0 and 2.5, which gives width
// 0.5 and origin 1.5.
TEST(GenericAscii, AcceptedLayouts) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<double> counts;
        double bin_width;
        double origin;
    };
    // With a single comma ("10,5") the comma splits the fields, while next to semicolons it is a
    // decimal mark. In "wobble", steps alternate between 1.00009 and 0.99991 and are accepted.
    // "tiny spread" in Messages, whose deviation is only 5e-05 on a 0.01 step, is refused, so the
    // limit is not a fixed absolute 1e-4.
    const Case cases[] = {
        {"semicolons with decimal commas", "t;y\n1,5;2,25\n2,0;-3\n2,5;4\n", {2.25, -3.0, 4.0}, 0.5, 1.5},
        {"tabs and comments between rows", "# a comment\n% another\n0\t1\n// skip\n; skip\n1\t2\n\n2\t3\n",
         {1, 2, 3}, 1.0, 0.0},
        {"one comma as separator", "time,counts\n10,5\n11,6\n", {5, 6}, 1.0, 10.0},
        {"CRLF and BOM", "\xEF\xBB\xBFt y\r\n0 1\r\n1 2\r\n", {1, 2}, 1.0, 0.0},
        {"Windows-1252 header", "Zeit (\xB5s) Signal\n0 1\n1 2\n", {1, 2}, 1.0, 0.0},
        {"exponents", "1e0 1e1\n2e0 2E1\n", {10, 20}, 1.0, 1.0},
        {"wobble within 1e-4", "0 1\n1.00009 1\n2 1\n3.00009 1\n4 1\n", {1, 1, 1, 1, 1}, 1.0, 0.0},
    };
    // One folder serves every case; each write replaces in.txt.
    ScratchFolder dir;
    for (const auto& c : cases) {
        const LoadedCurve p = read_generic_ascii(dir.write("in.txt", c.text));
        EXPECT_EQ(p.counts, c.counts) << c.name;
        // value_or(0.0) turns a missing width into a failed comparison instead of an exception.
        EXPECT_NEAR(p.bin_width_ns.value_or(0.0), c.bin_width, 1e-12) << c.name;
        EXPECT_EQ(p.time_origin_ns, c.origin) << c.name;
        EXPECT_EQ(p.channels_declared, static_cast<std::int64_t>(c.counts.size())) << c.name;
    }
}

// Sorted, the steps are 0.99995, 0.99999, 1.00002 and 1.00005, so the width is (0.99999 + 1.00002)
// / 2 = 1.000005, not the mean of all steps.
TEST(GenericAscii, BinWidthIsTheExactMedianStep) {
    ScratchFolder dir;
    // Steps 1.00005, 0.99995, 1.00002, 0.99999: the median is the mean of the middle two.
    const auto p = read_generic_ascii(dir.write("m.txt", "0 1\n1.00005 1\n2 1\n3.00002 1\n4.00001 1\n"));
    // The same double subtractions on the same literals give bit-identical steps, which is what
    // lets the check below use EXPECT_EQ.
    std::vector<double> steps{1.00005 - 0.0, 2.0 - 1.00005, 3.00002 - 2.0, 4.00001 - 3.00002};
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(p.bin_width_ns, (steps[1] + steps[2]) / 2.0);
}

// _numeric_pair yields a pair only for exactly two finite fields. A comma is a decimal mark when
// spaces or a semicolon separate the fields, and a separator when it is the only one ("1,2" gives
// 1 and 2).
TEST(GenericAscii, PairRecognition) {
    EXPECT_EQ(internal::_numeric_pair(U"1;2"), std::make_pair(1.0, 2.0));
    EXPECT_EQ(internal::_numeric_pair(U"1,5 ; 2,5"), std::make_pair(1.5, 2.5));
    EXPECT_EQ(internal::_numeric_pair(U"1,5 2,5"), std::make_pair(1.5, 2.5));
    EXPECT_EQ(internal::_numeric_pair(U"1,2"), std::make_pair(1.0, 2.0));
    // A no-break space (U+00A0) separates fields like an ordinary space.
    EXPECT_EQ(internal::_numeric_pair(U"1\u00A02"), std::make_pair(1.0, 2.0));
    EXPECT_FALSE(internal::_numeric_pair(U"1,2,3"));
    EXPECT_FALSE(internal::_numeric_pair(U"1 2 3"));
    EXPECT_FALSE(internal::_numeric_pair(U"1;2;3"));
    EXPECT_FALSE(internal::_numeric_pair(U"1 nan"));
    EXPECT_FALSE(internal::_numeric_pair(U"1"));
    // _parse_generic_number refuses infinities, trims surrounding spaces and reads a decimal
    // comma.
    EXPECT_FALSE(internal::_parse_generic_number(U"-inf"));
    EXPECT_EQ(internal::_parse_generic_number(U" 3,25 "), 3.25);
}

TEST(GenericAscii, Messages) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // after "{path}: "
    };
    // A non-numeric line before the data is a skippable title, but after the data it is an error,
    // and a non-finite pair is reported even before the data. In "gap", the steps are 1, 2 and 1,
    // so the median is 1 and the deviation is 1. In the 64-bit case, the one step 1e308 - (-1e308)
    // overflows to infinity and the reported deviation is nan. A step of 1e300 ns passes the
    // spacing check but fails the range check.
    const Case cases[] = {
        {"title after data", "t y\n0 1\n1 2\ntotal 3\n", "expected exactly two numeric columns on line 4"},
        {"inf after data", "0 1\n1 inf\n", "expected exactly two numeric columns on line 2"},
        {"nan row before data", "t y\n0 nan\n0 1\n1 2\n", "non-finite number on line 2"},
        {"inf row before data", "0;inf\n0;1\n1;2\n", "non-finite number on line 1"},
        {"three columns", "0 1\n\n1 2 3\n", "expected exactly two numeric columns on line 3"},
        {"one row", "t y\n0 1\n", "generic ASCII input requires at least two time/signal rows"},
        {"no rows", "hello\n", "generic ASCII input requires at least two time/signal rows"},
        {"empty file", "", "generic ASCII input requires at least two time/signal rows"},
        {"repeat", "0 1\n1 1\n1 1\n", "time column must be strictly increasing"},
        {"decrease", "0 1\n1 1\n0.5 1\n", "time column must be strictly increasing"},
        {"gap", "0 1\n1 1\n3 1\n4 1\n",
         "time values are not uniformly spaced; cannot infer one bin width (maximum spacing deviation 1 ns)"},
        {"small spread", "0 1\n1 1\n2.0002 1\n3.0002 1\n4.0002 1\n",
         "time values are not uniformly spaced; cannot infer one bin width (maximum spacing deviation 0.0002 ns)"},
        {"tiny spread", "0 1\n0.01 1\n0.02005 1\n0.03005 1\n0.04005 1\n",
         "time values are not uniformly spaced; cannot infer one bin width (maximum spacing deviation 5e-05 ns)"},
        {"steps beyond the 64-bit range", "-1e308 1\n1e308 1\n",
         "time values are not uniformly spaced; cannot infer one bin width (maximum spacing deviation nan ns)"},
        {"a step of 1e300 ns", "0 1\n1e300 1\n2e300 1\n", "the time step of 1e+300 ns lies outside 1e-06 to 1e+06 ns"},
        {"a step of 1e-9 ns", "0 1\n1e-9 1\n2e-9 1\n", "the time step of 1e-09 ns lies outside 1e-06 to 1e+06 ns"},
        {"undecodable", "0 1\n1 \x81\n", ""},
    };
    ScratchFolder dir;
    // The prefix is built from the same path the reader receives, so both format it identically.
    const auto path = dir.path() / "in.txt";
    const std::string prefix = path.string() + ": ";
    for (const auto& c : cases) {
        dir.write("in.txt", c.text);
        const std::string message = error_message([&] { read_generic_ascii(path); });
        // An empty expected message marks the decoding case, where only the path prefix is fixed.
        if (c.message.empty()) {
            EXPECT_TRUE(message.starts_with(prefix)) << c.name << ": " << message;
        } else {
            EXPECT_EQ(message, prefix + c.message) << c.name;
        }
    }
}

// A generic file always holds a single curve, so the only valid index range is 0..0.
TEST(GenericAscii, CurveIndexAndFileSystemErrors) {
    ScratchFolder dir;
    const auto path = dir.write("in.txt", "0 1\n1 2\n");
    EXPECT_EQ(error_message([&] { read_generic_ascii(path, 1); }),
              path.string() + ": histogram curve index 1 is outside 0..0");
    // A missing file throws a different error kind, so error_message adds the "[MissingFileError]
    // " prefix.
    EXPECT_EQ(error_message([&] { read_generic_ascii(dir.path() / "missing.txt"); }),
              "[MissingFileError] " + (dir.path() / "missing.txt").string() + ": no such file");
    // Reading a folder fails as FileAccessError; only the prefix is checked because the rest is
    // the system's reason.
    EXPECT_TRUE(error_message([&] { read_generic_ascii(dir.path()); }).starts_with("[FileAccessError] " + dir.path().string() + ": "));
}

}  // namespace
}  // namespace velorin::histogram_file_io
