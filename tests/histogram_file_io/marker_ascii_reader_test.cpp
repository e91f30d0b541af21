// SPDX-License-Identifier: MIT
#include "histogram_file_io/marker_ascii_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include <string>

#include "histogram_file_io/file_builders.h"
#include "histogram_file_io/text_rules.h"

namespace velorin::histogram_file_io {
namespace {

using velorin::testing::error_message;
using velorin::testing::ScratchFolder;

// Each marker line is followed by its value; "0,0040" is read with a decimal comma as 0.004.
TEST(MarkerAscii, CompactExport) {
    ScratchFolder dir;
    const auto path = dir.write("e.dat", "#PicoHarp 300  Histogram Data\n#channels per curve\n3\n#ns/channel\n0,0040\n"
                                         "#counts\n5\n6\n7\n");
    const LoadedCurve d = read_marker_ascii(path);
    EXPECT_EQ(d.path, path);
    EXPECT_EQ(d.counts, (std::vector<double>{5, 6, 7}));
    EXPECT_EQ(d.channels_declared, 3);
    EXPECT_EQ(d.bin_width_ns, 0.004);
    EXPECT_EQ(d.source_format, "PicoQuant marker ASCII");
    EXPECT_EQ(d.curve_index, 0);
    EXPECT_EQ(d.curve_count, 1);
    // The format carries no time axis, so no origin is reported.
    EXPECT_FALSE(d.time_origin_ns.has_value());
}

// Channels and bin width are absent when their markers are. Markers match regardless of case and
// spacing, and "Counts" matches without a '#'. A marker's first occurrence wins, and counts stop
// at the next '#' line. The value "bad" under #ns/bin raises no error when #ns/channel is present.
// A value on the marker line itself makes that line no marker. A lone CR and U+2028 end lines.
TEST(MarkerAscii, AcceptedLayouts) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<double> counts;
        std::optional<std::int64_t> channels;
        std::optional<double> bin_width;
    };
    const Case cases[] = {
        {"only #counts", "#counts\n1\n2\n", {1, 2}, std::nullopt, std::nullopt},
        {"blank spacer lines", "#channels per curve\n\n\n2\n\n#ns/bin\n\n 0.5 \n\n#counts\n\n1\n\n2\n\n", {1, 2}, 2, 0.5},
        {"markers in capitals and spaced", "#  CHANNELS   Per  CURVE\n2\n  # NS/BIN\n0.25\nCounts\n3\n4\n", {3, 4}, 2, 0.25},
        {"ns/channel wins over an invalid ns/bin", "#ns/bin\nbad\n#ns/channel\n0.128\n#counts\n1\n", {1}, std::nullopt,
         0.128},
        {"first marker counts", "#ns/channel\n1\n#ns/channel\n2\n#counts\n1\n#counts\n9\n", {1}, std::nullopt, 1.0},
        {"counts end at a # line", "#counts\n1\n2\n#end\nwords here\n", {1, 2}, std::nullopt, std::nullopt},
        {"channels as 3.0, 3,0 and 3e0", "#channels per curve\n3,0e0\n#counts\n1\n2\n3\n", {1, 2, 3}, 3, std::nullopt},
        {"fractional counts", "#counts\n1.5\n0,25\n", {1.5, 0.25}, std::nullopt, std::nullopt},
        {"value on the marker line is no marker", "#ns/channel 0.1\n#counts\n1\n", {1}, std::nullopt, std::nullopt},
        {"Windows-1252 micro sign", "#Bin width (\xB5s)\n#ns/bin\n1\n#counts\n4\n", {4}, std::nullopt, 1.0},
        {"BOM and CRLF", "\xEF\xBB\xBF#counts\r\n1\r\n2\r\n", {1, 2}, std::nullopt, std::nullopt},
        {"lone CR and U+2028", "#counts\r1\xE2\x80\xA8" "2", {1, 2}, std::nullopt, std::nullopt},
    };
    // Every case rewrites e.txt in the same folder.
    ScratchFolder dir;
    for (const auto& c : cases) {
        const LoadedCurve d = read_marker_ascii(dir.write("e.txt", c.text));
        EXPECT_EQ(d.counts, c.counts) << c.name;
        EXPECT_EQ(d.channels_declared, c.channels) << c.name;
        EXPECT_EQ(d.bin_width_ns, c.bin_width) << c.name;
    }
}

// curve_index defaults to 0. The empty-file case with index -1 shows that the index is refused
// before the text is read.
TEST(MarkerAscii, Messages) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // after "{path}: "
        std::int64_t curve_index = 0;
    };
    // Line numbers count blank lines too. 1e30 is whole but exceeds 64 bits, so it is refused as a
    // channel count. The first count row fixes the column count, so "2 3" after a one-column row
    // is an error. "end" is reported as a non-number, while "end of data" is reported by its field
    // count. A declared channel count must match the counts read, even when it is zero.
    const Case cases[] = {
        {"curve index 1", "#counts\n1\n", "marker-based ASCII contains only histogram curve 0", 1},
        {"curve index before reading", "", "marker-based ASCII contains only histogram curve 0", -1},
        {"no counts marker", "#ns/bin\n1\n", "required #counts marker was not found"},
        {"negative channels", "#channels per curve\n-1\n#counts\n1\n", "#channels per curve must be a non-negative integer"},
        {"fractional channels", "#channels per curve\n2.5\n#counts\n1\n", "#channels per curve must be a non-negative integer"},
        {"channels beyond 64 bits", "#channels per curve\n1e30\n#counts\n1\n",
         "#channels per curve must be a non-negative integer"},
        {"two metadata fields", "#ns/channel\n\n0.1 0.2\n#counts\n1\n", "expected one metadata value on line 3"},
        {"metadata not a number", "#ns/channel\n0.1x\n#counts\n1\n", "expected a number on line 2, got '0.1x'"},
        {"metadata shown as written", "#ns/bin\n1,2,3\n#counts\n1\n", "expected a number on line 2, got '1,2,3'"},
        {"metadata infinite", "#ns/bin\n-Infinity\n#counts\n1\n", "non-finite number on line 2"},
        {"marker followed by a # line", "#ns/channel\n\n#counts\n1\n", "marker on line 1 has no following value"},
        {"marker at the end", "#counts\n1\n#ns/bin\n", "marker on line 3 has no following value"},
        {"zero ns/channel", "#ns/channel\n0\n#counts\n1\n", "#ns/channel must be greater than zero"},
        {"negative ns/bin", "#ns/bin\n-0,5\n#counts\n1\n", "#ns/bin must be greater than zero"},
        {"metadata before counts", "#counts\n1 2\n#ns/bin\n0\n", "#ns/bin must be greater than zero"},
        {"two count fields", "#counts\n1\n2 3\n", "expected one count on line 3"},
        {"words after counts", "#counts\n1\n2\nend of data\n", "expected one count on line 4"},
        {"a word after counts", "#counts\n1\n2\nend\n", "expected a number on line 4, got 'end'"},
        {"count nan", "#counts\n1\nnan\n", "non-finite number on line 3"},
        {"negative count", "#counts\n1\n-2\n", "negative count on line 3"},
        {"no counts", "#counts\n\n#end\n1\n", "no values follow the #counts marker"},
        {"counts at the end", "#counts", "no values follow the #counts marker"},
        {"four declared, five read", "#channels per curve\n4\n#counts\n1\n2\n3\n4\n5\n",
         "header declares 4 channels, but 5 counts were read"},
        {"zero declared", "#channels per curve\n0\n#counts\n1\n", "header declares 0 channels, but 1 counts were read"},
        {"line numbers count every line", "\n# title\n\n#counts\n\n1\n-1\n", "negative count on line 7"},
    };
    ScratchFolder dir;
    const auto path = dir.path() / "e.txt";
    for (const auto& c : cases) {
        dir.write("e.txt", c.text);
        EXPECT_EQ(error_message([&] { read_marker_ascii(path, c.curve_index); }), path.string() + ": " + c.message)
            << c.name;
    }
    EXPECT_EQ(error_message([&] { read_marker_ascii(dir.path() / "none.txt"); }),
              "[MissingFileError] " + (dir.path() / "none.txt").string() + ": no such file");
    // An undecodable byte is reported with a "cannot decode" message, of which only the start is
    // fixed.
    dir.write("bad.txt", "#counts\n1\n\x81\n");
    EXPECT_TRUE(error_message([&] { read_marker_ascii(dir.path() / "bad.txt"); })
                    .starts_with((dir.path() / "bad.txt").string() + ": cannot decode"));
}

// The acquisition software's four-column export: one curve per column, each
// with its own bin width (totals and peaks from a separate column sum).
TEST(MarkerAscii, RealFourColumnExport) {
    // VELORIN_TEST_DATA_DIR names the folder of sample files, set outside this file.
    const auto path = std::filesystem::path(VELORIN_TEST_DATA_DIR) / "real" / "aAS_TEST3_RH80.dat";
    const auto curves = read_marker_ascii_curves(path);
    struct Column {
        double width, total;
        std::size_t peak;
        double peak_counts;
    };
    // Per column: bin width, total counts, index of the peak bin, and the counts in that bin.
    const Column expected[] = {{0.512, 457090, 136, 49991}, {0.512, 458382, 136, 50107},
                               {0.004, 266989, 4908, 545}, {0.004, 207029, 4906, 472}};
    ASSERT_EQ(curves.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const auto& curve = curves[k];
        ASSERT_EQ(curve.counts.size(), 65536u);
        EXPECT_EQ(curve.channels_declared, 65536);
        EXPECT_EQ(curve.bin_width_ns, expected[k].width);
        // The counts are whole numbers with small totals, so the double sum is exact and EXPECT_EQ
        // holds.
        EXPECT_EQ(std::accumulate(curve.counts.begin(), curve.counts.end(), 0.0), expected[k].total);
        // max_element returns the first maximum, so the expected peak index is the first bin
        // holding the peak value.
        const auto peak = std::max_element(curve.counts.begin(), curve.counts.end());
        EXPECT_EQ(static_cast<std::size_t>(peak - curve.counts.begin()), expected[k].peak);
        EXPECT_EQ(*peak, expected[k].peak_counts);
        EXPECT_EQ(curve.curve_index, static_cast<std::int64_t>(k));
        EXPECT_EQ(curve.curve_count, 4);
        EXPECT_EQ(curve.source_format, "PicoQuant marker ASCII");
        EXPECT_FALSE(curve.channel.has_value());
    }
    // Reading one curve by index must match the same column from the all-curves reader.
    EXPECT_EQ(read_marker_ascii(path, 3).counts, curves[3].counts);
}

// A width line may give one value per column or a single value shared by all columns. An empty
// message means the widths are 0.5 and 0.25, and "width 0.5" means both columns use 0.5. Rows
// ending in a tab add no empty column.
TEST(MarkerAscii, MultiColumnExports) {
    struct Case {
        const char* name;
        const char* text;
        std::string message;  // after "{path}: "; empty: loads as two curves with widths 0.5 and 0.25
    };
    const Case cases[] = {
        {"one width per column, rows ending in a tab", "#ns/channel\n0.5\t0.25\t\n#counts\n1\t2\t\n3\t4\t\n", ""},
        {"one width for all columns", "#ns/channel\n0.5\n#counts\n1 2\n3 4\n", "width 0.5"},
        {"three widths for two columns", "#ns/channel\n0.5 0.25 1\n#counts\n1 2\n3 4\n",
         "line 2 holds 3 values, but the counts have 2 columns"},
        {"channels per curve disagrees", "#channels per curve\n2 3\n#counts\n1 2\n3 4\n",
         "header declares 3 channels, but 2 counts were read"},
        {"ragged row", "#ns/channel\n0.5 0.25\n#counts\n1 2\n3\n", "expected 2 counts on line 5, got 1"},
        {"extra field", "#counts\n1 2\n3 4 5\n", "expected 2 counts on line 3, got 3"},
        {"negative count", "#counts\n1 2\n3 -4\n", "negative count on line 3"},
    };
    ScratchFolder dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("m.dat", c.text);
        // A message starting with "width" marks a case that loads, not an error text.
        if (c.message.empty() || c.message.starts_with("width")) {
            const auto curves = read_marker_ascii_curves(path);
            ASSERT_EQ(curves.size(), 2u);
            EXPECT_EQ(curves[0].counts, (std::vector<double>{1, 3}));
            EXPECT_EQ(curves[1].counts, (std::vector<double>{2, 4}));
            EXPECT_EQ(curves[0].bin_width_ns, 0.5);
            EXPECT_EQ(curves[1].bin_width_ns, c.message.empty() ? 0.25 : 0.5);
        } else {
            EXPECT_EQ(error_message([&] { read_marker_ascii_curves(path); }), path.string() + ": " + c.message);
        }
    }
    // A one-column export is still one curve and refuses curve 1 as before.
    const auto single = dir.write("s.dat", "#counts\n1\n2\n");
    // A one-column file yields one curve, and the single-curve message is kept for index 1.
    EXPECT_EQ(read_marker_ascii_curves(single).size(), 1u);
    EXPECT_EQ(error_message([&] { read_marker_ascii(single, 1); }),
              single.string() + ": marker-based ASCII contains only histogram curve 0");
    const auto two = dir.write("t.dat", "#counts\n1 2\n");
    // With two columns the valid range is 0..1, and the general out-of-range message replaces the
    // single-curve one.
    EXPECT_EQ(error_message([&] { read_marker_ascii(two, 2); }), two.string() + ": histogram curve index 2 is outside 0..1");
}

}  // namespace
}  // namespace velorin::histogram_file_io
