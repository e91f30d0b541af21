// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/marker_ascii.h"

#include <gtest/gtest.h>

#include <string>

#include "histogram_file_io/file_builders.h"
#include "histogram_file_io/text_rules.h"

namespace velorin::backend {
namespace {

using velorin::testing::error_message;
using velorin::testing::ScratchFolder;

// Loads a small export that has all three markers and checks every field the loader fills. The
// decimal comma in "0,0040" reads as 0.004, no time origin is set, and the result is reported as
// curve 0 of 1.
TEST(MarkerAscii, CompactExport) {
    ScratchFolder dir;
    // The title line starts with "#" but is not one of the markers the loader uses. The counts run
    // on to the end of the file.
    const auto path = dir.write("e.dat", "#PicoHarp 300  Histogram Data\n#channels per curve\n3\n#ns/channel\n0,0040\n"
                                         "#counts\n5\n6\n7\n");
    const PicoHarpData d = internal::_load_marker_ascii(path);
    EXPECT_EQ(d.path, path);
    EXPECT_EQ(d.counts, (std::vector<double>{5, 6, 7}));
    EXPECT_EQ(d.channels_declared, 3);
    // Exact equality holds because "0,0040" parses to the same double as the literal 0.004.
    EXPECT_EQ(d.bin_width_ns, 0.004);
    EXPECT_EQ(d.source_format, "PicoQuant marker ASCII");
    EXPECT_EQ(d.curve_index, 0);
    EXPECT_EQ(d.curve_count, 1);
    EXPECT_FALSE(d.time_origin_ns.has_value());
}

// A table of inputs the loader accepts, each checked on its counts, declared channels and bin
// width. A nullopt field means the marker was absent, or, as in "value on the marker line", was
// not taken as a marker.
TEST(MarkerAscii, AcceptedLayouts) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<double> counts;
        std::optional<std::int64_t> channels;
        std::optional<double> bin_width;
    };
    // The cases cover marker spelling (case, spacing, with or without "#"), blank lines between a
    // marker and its value, the first occurrence winning over later ones, decimal commas and
    // exponents, fractional counts, and several line-ending and byte-order forms.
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
    // One scratch file is rewritten under the same name for each case.
    ScratchFolder dir;
    for (const auto& c : cases) {
        // The default curve index (0) is used here; the Messages test covers other indices.
        const PicoHarpData d = internal::_load_marker_ascii(dir.write("e.txt", c.text));
        EXPECT_EQ(d.counts, c.counts) << c.name;
        EXPECT_EQ(d.channels_declared, c.channels) << c.name;
        EXPECT_EQ(d.bin_width_ns, c.bin_width) << c.name;
    }
}

// Each case must fail with exactly "{path}: " followed by its message. Line numbers in the
// messages are 1-based and count every physical line, blank ones included, as the last case shows.
TEST(MarkerAscii, Messages) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // after "{path}: "
        // Defaults to 0, so only the curve-index cases set it. Both 1 and -1 are refused, and -1
        // is refused even on an empty file, so the index is checked before the content matters.
        std::int64_t curve_index = 0;
    };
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
    // The path is computed once and the file is overwritten for each case, so every expected
    // message names the same path.
    const auto path = dir.path() / "e.txt";
    for (const auto& c : cases) {
        dir.write("e.txt", c.text);
        // For these content errors the text carries no error-type prefix, unlike the missing-file
        // case below.
        EXPECT_EQ(error_message([&] { internal::_load_marker_ascii(path, c.curve_index); }), path.string() + ": " + c.message)
            << c.name;
    }
    // A missing file is reported with its error type in brackets ahead of the path.
    EXPECT_EQ(error_message([&] { internal::_load_marker_ascii(dir.path() / "none.txt"); }),
              "[MissingFileError] " + (dir.path() / "none.txt").string() + ": no such file");
    // A byte the loader cannot decode, placed after valid counts, is reported as a decode failure.
    // Only the message's prefix is fixed here, so the rest of its wording may vary.
    dir.write("bad.txt", "#counts\n1\n\x81\n");
    EXPECT_TRUE(error_message([&] { internal::_load_marker_ascii(dir.path() / "bad.txt"); })
                    .starts_with((dir.path() / "bad.txt").string() + ": cannot decode"));
}

// Uses a real export from the fixtures folder. The test is skipped, not failed, when that file is
// absent from the checkout.
TEST(MarkerAscii, RealFourColumnExportIsRefusedAtItsFirstCountRow) {
    const auto path = std::filesystem::path(VELORIN_FIXTURES_DIR) / "aAS_TEST3_RH80.dat";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "four-column ASCII fixture not found: " << path;
    // The loader's message names the canonical path, so the expectation is built from the resolved
    // form rather than the joined fixtures path.
    const auto resolved = std::filesystem::canonical(path);
    // Its "#ns/channel" line is followed by four values, one per curve.
    EXPECT_EQ(error_message([&] { internal::_load_marker_ascii(path); }),
              resolved.string() + ": expected one metadata value on line 9");
}

}  // namespace
}  // namespace velorin::backend
