// SPDX-License-Identifier: MIT
#include "histogram_file_io/text_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/errors.h"
#include "histogram_file_io/curve_index.h"
#include "support/scratch_folder.h"

namespace velorin::histogram_file_io::internal {
namespace {

std::vector<std::string> lines_of(std::string_view utf8) {
    std::vector<std::string> out;
    for (const auto& line : split_lines(decode_text(utf8, "/x"))) out.push_back(to_utf8(line));
    return out;
}

TEST(Decoding, Utf8WithByteOrderMarkDropsTheMark) {
    EXPECT_EQ(decode_text("\xEF\xBB\xBF#counts\n", "/x"), U"#counts\n");
    EXPECT_EQ(decode_text("\xC2\xB5s", "/x"), U"\u00B5s");
}

TEST(Decoding, InvalidUtf8FallsBackToWindows1252) {
    // 0xB5 alone is not UTF-8; in Windows-1252 it is the micro sign.
    EXPECT_EQ(decode_text("#ns/\xB5s\n", "/x"), U"#ns/\u00B5s\n");
    // A BOM is part of the text when the rest is not UTF-8.
    EXPECT_EQ(decode_text("\xEF\xBB\xBF\x80", "/x"), U"\u00EF\u00BB\u00BF\u20AC");
    // Overlong forms and surrogates are not UTF-8.
    EXPECT_EQ(decode_text("\xC0\xAF", "/x"), U"\u00C0\u00AF");
    EXPECT_EQ(decode_text("\xED\xA0\x80", "/x"), std::u32string(U"\u00ED\u00A0\u20AC"));
}

TEST(Decoding, UndefinedWindows1252BytesFail) {
    for (const char* bytes : {"a\x81", "\x8D", "\x8F", "\x90", "x\x9D"}) {
        try {
            decode_text(bytes, "/data/file.txt");
            ADD_FAILURE() << "decoded " << bytes;
        } catch (const InvalidValueError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("/data/file.txt: ")) << e.what();
        }
    }
    // The same byte inside valid UTF-8 is fine.
    EXPECT_EQ(decode_text("\xC2\x81", "/x"), U"\u0081");
}

// Binary content and UTF-16 are refused before a code point is decoded.
TEST(Decoding, BinaryAndUtf16AreRefused) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string(1u << 20, '\0'), "/x: not a text file (a NUL byte at offset 0)"},
        {std::string("0 1\n1 2\0", 8), "/x: not a text file (a NUL byte at offset 7)"},
        {std::string("\xFF\xFE" "0\0 \0" "1\0", 8), "/x: UTF-16 text is not supported; save as UTF-8"},
        {std::string("\xFE\xFF\0" "0\0 \0" "1", 8), "/x: UTF-16 text is not supported; save as UTF-8"},
        {std::string("0\0 \0" "1\0", 6), "/x: not a text file (a NUL byte at offset 1)"},  // UTF-16 without a mark
    };
    for (const auto& [bytes, message] : cases) {
        try {
            decode_text(bytes, "/x");
            ADD_FAILURE() << "decoded " << message;
        } catch (const InvalidValueError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

// Reading in pieces gives the lines and the errors of decoding the whole file,
// also where a piece (1 MB) cuts a UTF-8 sequence, a CR LF or an error byte.
TEST(Lines, ReadInPiecesAsDecodedWhole) {
    const std::size_t piece = std::size_t{1} << 20;
    const auto filler = [&](std::size_t bytes) {  // whole lines "0 1\n" up to `bytes`
        std::string text;
        while (text.size() + 4 <= bytes) text += "0 1\n";
        return text + std::string(bytes - text.size(), 'x');
    };
    const std::string cases[] = {
        "",
        "a",
        "a\r\nb\rc\n\n",
        "\r\n",
        "\xEF\xBB\xBF" "a\xC2\x85" "b\xE2\x80\xA8" "c",  // mark, NEL and LINE SEPARATOR in UTF-8
        "#ns/\xB5s\n\x85x\n",                              // Windows-1252: 0x85 is an ellipsis, no break
        filler(piece - 1) + "\xE2\x82\xAC\n1 2\n",         // a euro sign across the cut
        filler(piece - 1) + "\r\n1 2\n",                   // CR LF across the cut
        filler(piece - 2) + "\xC2\xB5" "s\n",              // a two-byte sequence ending at the cut
        filler(piece + 10) + "\xB5\n",                      // Windows-1252 decided after the first piece
        filler(piece + 10) + "\x81\n",                      // an undefined byte after the first piece
        filler(piece + 10) + std::string(1, '\0'),          // a NUL after the first piece
        filler(piece - 1) + "\xE2\x82",                     // a sequence cut by the end of the file
    };
    test::ScratchFolder dir;
    for (const std::string& bytes : cases) {
        const auto path = dir.write("t.txt", bytes);
        std::vector<std::string> whole, pieces;
        std::string whole_error, pieces_error;
        try {
            for (const auto line : split_lines(decode_text(bytes, path))) whole.push_back(to_utf8(line));
        } catch (const InvalidValueError& e) {
            whole_error = e.what();
        }
        try {
            for_each_line(path, [&](std::u32string_view line, std::size_t index) {
                EXPECT_EQ(index, pieces.size());
                pieces.push_back(to_utf8(line));
                return true;
            });
        } catch (const InvalidValueError& e) {
            pieces_error = e.what();
        }
        const std::string shown = bytes.substr(bytes.size() > 40 ? bytes.size() - 40 : 0);
        EXPECT_EQ(pieces_error, whole_error) << shown;
        EXPECT_EQ(pieces, whole) << shown;
    }
    // Returning false stops at that line.
    const auto path = dir.write("stop.txt", "a\nb\nc\n");
    std::vector<std::string> seen;
    for_each_line(path, [&](std::u32string_view line, std::size_t) {
        seen.push_back(to_utf8(line));
        return seen.size() < 2;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(Lines, EveryListedSeparatorSplits) {
    EXPECT_EQ(lines_of("a\nb\r\nc\rd\ve\ff\x1cg\x1dh\x1ei\xC2\x85j\xE2\x80\xA8k\xE2\x80\xA9l"),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}));
    EXPECT_EQ(lines_of("a\n"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(lines_of("a\n\n"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(lines_of("\r\n\r\n"), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(lines_of("a\r\rb"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(lines_of("").empty());
    // 0x1F is white space but no line separator.
    EXPECT_EQ(lines_of("a\x1f" "b"), (std::vector<std::string>{"a\x1f" "b"}));
}

TEST(Whitespace, UnicodeSpacesStripAndSplit) {
    const std::u32string text = U"\u00A0\u3000 a\u2003b\x1f\tc \u202F";
    EXPECT_EQ(strip(text), U"a\u2003b\x1f\tc");
    const auto fields = split_whitespace(text);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0], U"a");
    EXPECT_EQ(fields[2], U"c");
    EXPECT_FALSE(is_space(0x200B));  // zero-width space is not white space
    EXPECT_FALSE(is_space(0xFEFF));
}

TEST(MarkerNormalisation, Table) {
    struct Case {
        std::u32string line;
        std::u32string normalised;
        bool recognised;
    };
    const Case cases[] = {
        {U"#counts", U"counts", true},
        {U"counts", U"counts", true},
        {U"  #   COUNTS  ", U"counts", true},
        {U"\uFEFF\uFEFF#Counts", U"counts", true},
        {U"#channels   per\tcurve", U"channels per curve", true},
        {U"# Channels\u00A0Per Curve", U"channels per curve", true},
        {U"#NS/Channel", U"ns/channel", true},
        {U"#ns/bin", U"ns/bin", true},
        {U"#Coun\u017Ft", U"counst", false},          // long s folds to s
        {U"#\u017Fns/bin", U"sns/bin", false},
        {U"#chaNNel\u017F per curve", U"channels per curve", true},
        {U"#counts 65536", U"counts 65536", false},   // a value on the marker line
        {U"##counts", U"#counts", false},             // only one "#" goes
        {U"#ns / bin", U"ns / bin", false},
        {U"", U"", false},
        {U"#", U"", false},
        {U"#\u00C4RGER", U"\u00E4rger", false},
        {U"Stra\u00DFe", U"strasse", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalise_marker(c.line), c.normalised) << to_utf8(c.line);
        EXPECT_EQ(is_recognised_marker(normalise_marker(c.line)), c.recognised) << to_utf8(c.line);
    }
}

TEST(Numbers, SharedGrammar) {
    struct Case {
        std::u32string text;
        double value;
    };
    const Case numbers[] = {
        {U"1", 1.0},       {U"+2.5", 2.5},     {U"-3", -3.0},     {U"0,5", 0.5},     {U" 4.25 ", 4.25},
        {U".5", 0.5},      {U"5.", 5.0},       {U"1e3", 1000.0},  {U"1E-3", 0.001},  {U"2,5e+1", 25.0},
        {U"1e-400", 0.0},  {U"0.2", 0.2},
    };
    for (const auto& c : numbers) {
        const auto value = parse_decimal(c.text);
        ASSERT_TRUE(value.has_value()) << to_utf8(c.text);
        EXPECT_EQ(*value, c.value) << to_utf8(c.text);
    }
    for (const std::u32string text : {U"inf", U"-Infinity", U"+INF", U"1e999"}) {
        const auto value = parse_decimal(text);
        ASSERT_TRUE(value.has_value());
        EXPECT_TRUE(std::isinf(*value)) << to_utf8(text);
    }
    EXPECT_TRUE(std::isnan(*parse_decimal(U"NaN")));
    for (const std::u32string text : {U"", U".", U"e5", U"1e", U"1.2.3", U"1,2,3", U"0x10", U"1_000", U"abc",
                                      U"--1", U"1 2", U"infinit", U"nan(1)", U"\u0661"}) {
        EXPECT_FALSE(parse_decimal(text).has_value()) << to_utf8(text);
    }
}

TEST(CurveIndex, OutsideTheCurvesFails) {
    EXPECT_EQ(internal::_validate_curve_index(0, 1, "/a/b.txt"), 0);
    EXPECT_EQ(internal::_validate_curve_index(3, 4, "/a/b.phu"), 3);
    struct Case {
        std::int64_t index;
        std::int64_t count;
        const char* message;
    };
    const Case cases[] = {
        {1, 1, "/a/b: histogram curve index 1 is outside 0..0"},
        {-1, 1, "/a/b: histogram curve index -1 is outside 0..0"},
        {4, 4, "/a/b: histogram curve index 4 is outside 0..3"},
    };
    for (const auto& c : cases) {
        try {
            internal::_validate_curve_index(c.index, c.count, "/a/b");
            ADD_FAILURE() << c.message;
        } catch (const InvalidValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace velorin::histogram_file_io::internal

namespace velorin::histogram_file_io::internal {
namespace {

// The bounded marker check gives what the full normalisation gives, and stops
// early on long lines.
TEST(MarkerLines, RecognisedMarkerAgreesWithTheFullNormalisation) {
    const std::u32string lines[] = {
        U"#counts", U"  # CoUnTs  ", U"\uFEFF\uFEFF#ns/bin", U"#   channels \t per\u00A0 curve ", U"Counts",
        U"#counts 100", U"ns/channelx", U"##counts", U"", U"   ", U"#", U"NS/CHANNEL", U"channels  per  curve  ",
        U"\u212Aounts", std::u32string(100000, U' ') + U"counts", U"counts" + std::u32string(100000, U'x'),
    };
    for (const auto& line : lines) {
        const std::u32string normalised = normalise_marker(line);
        const std::u32string expected = is_recognised_marker(normalised) ? normalised : std::u32string();
        EXPECT_EQ(recognised_marker(line), expected) << to_utf8(line.substr(0, 40));
    }
}

TEST(MarkerLines, SplittingStopsOneFieldBeyondTheLimitAndLinesAreViews) {
    EXPECT_EQ(split_whitespace(U" a b c d ", 1).size(), 2u);
    EXPECT_EQ(split_whitespace(U" a b c d ", 2).size(), 3u);
    EXPECT_EQ(split_whitespace(U" a ", 1).size(), 1u);
    EXPECT_EQ(split_whitespace(U" a b c d ").size(), 4u);

    const TextLines lines = split_lines(U"a\r\n\r\nb\x0b\x0b\rc\r");
    const std::vector<std::u32string_view> expected = {U"a", U"", U"b", U"", U"", U"c"};
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
    EXPECT_TRUE(split_lines(U"").empty());
}

}  // namespace
}  // namespace velorin::histogram_file_io::internal
