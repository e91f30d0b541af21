// SPDX-License-Identifier: MIT
#include "histogram_file_io/phu_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "histogram_file_io/file_builders.h"
#include "histogram_file_io/phu_tag_types.h"

namespace velorin::histogram_file_io {
namespace {

using velorin::testing::error_message;
using velorin::testing::make_four_curve_phu;
using velorin::testing::PhuWriter;
using velorin::testing::ScratchFolder;

// A one-curve file with counts 7, 8, 9 at 10 ps; `skip` leaves standard tags
// out, `extra` adds tags before Header_End.
std::string one_curve_phu(const std::set<std::string>& skip = {},
                          const std::function<void(PhuWriter&)>& extra = {}, int bits = 32) {
    // The resolution 1e-11 s equals 10 ps, which is 0.01 ns.
    PhuWriter w;
    const auto keep = [&](const char* name) { return skip.count(name) == 0; };
    if (keep("HW_Type")) w.text("HW_Type", -1, "PicoHarp 330");
    if (keep("HistoResult_NumberOfCurves")) w.integer("HistoResult_NumberOfCurves", -1, 1);
    if (keep("HistoResult_BitsPerBin")) w.integer("HistoResult_BitsPerBin", -1, bits);
    if (keep("HistResDscr_HistogramBins")) w.integer("HistResDscr_HistogramBins", 0, 3);
    std::size_t offset_at = 0;
    // The data offset is first written as 0 and its position is remembered. A recorded position of
    // 0 then means the tag was skipped, since tags only follow the 16-byte preamble.
    if (keep("HistResDscr_DataOffset")) offset_at = w.integer("HistResDscr_DataOffset", 0, 0);
    if (keep("HistResDscr_MDescResolution")) w.real("HistResDscr_MDescResolution", 0, 1e-11);
    if (extra) extra(w);
    w.header_end();
    // The offset is patched after Header_End is written, so w.size() is where the counts begin.
    if (offset_at != 0) w.patch_integer(offset_at, static_cast<std::int64_t>(w.size()));
    // Any width other than 16 or 64, such as the 8 used in the Messages cases, still writes 32-bit
    // counts. This lets a file declare an unsupported width while keeping readable data.
    for (std::uint64_t c : {7u, 8u, 9u}) {
        if (bits == 16) w.append_counts<std::uint16_t>({static_cast<std::uint16_t>(c)});
        if (bits == 64) w.append_counts<std::uint64_t>({c});
        if (bits != 16 && bits != 64) w.append_counts<std::uint32_t>({static_cast<std::uint32_t>(c)});
    }
    return w.bytes();
}

// Curve c of the self-test file has 8 + c bins with values 100c + b and a bin width of 0.004 × 2^c
// ns. Curve 3, for example, has 11 bins starting at 300, each 0.032 ns wide.
TEST(PhuReader, FourCurveSelfTestFile) {
    ScratchFolder dir;
    const std::string bytes = make_four_curve_phu();
    // The expected size confirms the builder output before any reading is checked.
    ASSERT_EQ(bytes.size(), 960u);
    const auto path = dir.write("four.phu", bytes);
    for (std::int64_t c = 0; c < 4; ++c) {
        const LoadedCurve p = read_phu(path, c);
        ASSERT_EQ(p.counts.size(), static_cast<std::size_t>(8 + c));
        for (std::size_t b = 0; b < p.counts.size(); ++b) EXPECT_EQ(p.counts[b], static_cast<double>(100 * c + b));
        EXPECT_EQ(p.channels_declared, 8 + c);
        EXPECT_DOUBLE_EQ(p.bin_width_ns.value_or(0.0), 0.004 * (1 << c));
        EXPECT_EQ(p.source_format, "MultiHarp 150 PHU");
        EXPECT_EQ(p.curve_index, c);
        EXPECT_EQ(p.curve_count, 4);
        EXPECT_FALSE(p.time_origin_ns.has_value());
    }
    // Indices are checked against 0..curve_count-1 on both sides, so both 4 and -1 are rejected.
    EXPECT_EQ(error_message([&] { read_phu(path, 4); }), path.string() + ": histogram curve index 4 is outside 0..3");
    EXPECT_EQ(error_message([&] { read_phu(path, -1); }), path.string() + ": histogram curve index -1 is outside 0..3");
}

TEST(PhuReader, CountSizes) {
    ScratchFolder dir;
    for (const int bits : {16, 32, 64}) {
        const auto p = read_phu(dir.write("a.phu", one_curve_phu({}, {}, bits)));
        EXPECT_EQ(p.counts, (std::vector<double>{7, 8, 9})) << bits;
    }
    // A missing BitsPerBin reads 32-bit counts.
    const auto p = read_phu(dir.write("a.phu", one_curve_phu({"HistoResult_BitsPerBin"})));
    EXPECT_EQ(p.counts, (std::vector<double>{7, 8, 9}));
    // Counts are unsigned.
    PhuWriter w;
    // Every tag here uses index -1, the whole-file entry, so it serves curve 0.
    w.integer("HistoResult_BitsPerBin", -1, 64);
    w.integer("HistResDscr_HistogramBins", -1, 2);
    const auto at = w.integer("HistResDscr_DataOffset", -1, 0);
    // With no HistResDscr_MDescResolution present, MeasDesc_Resolution supplies the width: 2.5e-11
    // s is 0.025 ns.
    w.real("MeasDesc_Resolution", -1, 2.5e-11);
    w.integer("HistoResult_NumberOfCurves", -1, 1);
    w.header_end();
    w.patch_integer(at, static_cast<std::int64_t>(w.size()));
    // The counts are read as unsigned. The 64-bit maximum becomes the double
    // 18446744073709551615.0, which rounds to 2^64, and does not become -1.
    w.append_counts<std::uint64_t>({0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFull});
    const auto big = read_phu(dir.write("a.phu", w.bytes()));
    EXPECT_EQ(big.counts, (std::vector<double>{18446744073709551615.0, 4294967295.0}));
    EXPECT_DOUBLE_EQ(big.bin_width_ns.value_or(0.0), 0.025);
    // Without HW_Type, the format name falls back to "PicoQuant PHU".
    EXPECT_EQ(big.source_format, "PicoQuant PHU");
}

// The rules these cases pin: a trailing "4N" or "2C" suffix is dropped only when it matches
// case-sensitively. Dropping it also rejoins the remaining words with single spaces, while a name
// with no suffix is only trimmed. A name that ends up empty, or a missing, blank, empty or
// non-text tag, gives the generic name.
TEST(PhuReader, HardwareName) {
    struct Case {
        const char* name;
        std::function<void(PhuWriter&)> tag;
        std::string source_format;
    };
    const Case cases[] = {
        {"4N dropped", [](PhuWriter& w) { w.text("HW_Type", -1, "MultiHarp 150 4N"); }, "MultiHarp 150 PHU"},
        {"2C dropped, words rejoined", [](PhuWriter& w) { w.text("HW_Type", -1, " HydraHarp\t 400  2C "); },
         "HydraHarp 400 PHU"},
        {"kept spacing without a suffix", [](PhuWriter& w) { w.text("HW_Type", -1, " Hydra  Harp "); }, "Hydra  Harp PHU"},
        {"suffix is case-sensitive", [](PhuWriter& w) { w.text("HW_Type", -1, "MultiHarp 150 4n"); },
         "MultiHarp 150 4n PHU"},
        {"only 4N", [](PhuWriter& w) { w.text("HW_Type", -1, "4N"); }, "PicoQuant PHU"},
        {"missing", [](PhuWriter&) {}, "PicoQuant PHU"},
        {"blank", [](PhuWriter& w) { w.text("HW_Type", -1, "  "); }, "PicoQuant PHU"},
        {"empty tag", [](PhuWriter& w) { w.empty("HW_Type"); }, "PicoQuant PHU"},
        {"not text", [](PhuWriter& w) { w.integer("HW_Type", -1, 7); }, "PicoQuant PHU"},
        {"wide string", [](PhuWriter& w) {
             // This is a 16-byte UTF-16LE payload. The text stops at the first NUL code unit, so
             // the "x" after it never reaches the name.
             w.payload("HW_Type", -1, TY_WIDESTRING, std::string("T\0H\0 \0" "2\0" "6\0" "0\0\0\0x\0", 16));
         }, "TH 260 PHU"},
        {"invalid UTF-8 replaced", [](PhuWriter& w) { w.text("HW_Type", -1, "Harp\xFF"); },
         "Harp\xEF\xBF\xBD PHU"},
        {"whole-file entry wins", [](PhuWriter& w) {
             // When an indexed entry and a whole-file entry (index -1) share a name, the
             // whole-file one is used for the hardware name.
             w.text("HW_Type", 2, "Other");
             w.text("HW_Type", -1, "MultiHarp 160");
         }, "MultiHarp 160 PHU"},
    };
    ScratchFolder dir;
    for (const auto& c : cases) {
        const auto p = read_phu(dir.write("a.phu", one_curve_phu({"HW_Type"}, c.tag)));
        EXPECT_EQ(p.source_format, c.source_format) << c.name;
    }
}

TEST(PhuReader, TagLookups) {
    ScratchFolder dir;
    // A whole-file resolution serves every curve; MeasDesc_Resolution stands in
    // for an MDescResolution without value (an empty entry is no value).
    {
        // Curve 0's resolution entry exists but has no value, so the 5e-12 s whole-file
        // MeasDesc_Resolution applies, giving 0.005 ns. Curve 1 has its own 2e-11 s, which gives
        // 0.02 ns.
        PhuWriter w;
        w.integer("HistoResult_NumberOfCurves", -1, 2);
        w.integer("HistResDscr_HistogramBins", -1, 1);
        w.real("MeasDesc_Resolution", -1, 5e-12);
        w.empty("HistResDscr_MDescResolution", 0);
        w.real("HistResDscr_MDescResolution", 1, 2e-11);
        const auto a = w.integer("HistResDscr_DataOffset", 0, 0);
        const auto b = w.integer("HistResDscr_DataOffset", 1, 0);
        w.header_end();
        w.patch_integer(a, static_cast<std::int64_t>(w.size()));
        // Curve 1's offset is 4 bytes past curve 0's, so it reads only the second 32-bit count,
        // 22.
        w.patch_integer(b, static_cast<std::int64_t>(w.size()) + 4);
        w.append_counts<std::uint32_t>({11, 22});
        const auto path = dir.write("a.phu", w.bytes());
        EXPECT_DOUBLE_EQ(read_phu(path, 0).bin_width_ns.value_or(0.0), 0.005);
        EXPECT_DOUBLE_EQ(read_phu(path, 1).bin_width_ns.value_or(0.0), 0.02);
        EXPECT_EQ(read_phu(path, 1).counts, std::vector<double>{22});
        EXPECT_FALSE(read_phu(path, 0).excitation_period_ns);  // no sync rate stated
    }
    // Each curve's sync rate gives its excitation period; a rate of 0 (none measured) gives none.
    {
        const auto path = dir.write("sync.phu", one_curve_phu({}, [](PhuWriter& w) {
            // A rate of 80000000 Hz gives a period of 1e9 / 8e7 = 12.5 ns.
            w.integer("HistResDscr_SyncRate", 0, 80000000);
        }));
        EXPECT_EQ(read_phu(path, 0).excitation_period_ns, 12.5);
        const auto none = dir.write("nosync.phu", one_curve_phu({}, [](PhuWriter& w) {
            w.integer("HistResDscr_SyncRate", 0, 0);
        }));
        EXPECT_FALSE(read_phu(none, 0).excitation_period_ns);
    }
    // The only entry of a name serves curve 0 whatever its index, but not curve 1.
    {
        PhuWriter w;
        w.integer("HistoResult_NumberOfCurves", -1, 2);
        // The bins tag exists only at index 5. As the sole entry of its name it still serves curve
        // 0, but curve 1 finds nothing. The bin count is checked before the whole-file data offset
        // would matter, so curve 1 fails on the bin count.
        w.integer("HistResDscr_HistogramBins", 5, 2);
        w.real("MeasDesc_Resolution", -1, 1e-11);
        const auto a = w.integer("HistResDscr_DataOffset", -1, 0);
        w.header_end();
        w.patch_integer(a, static_cast<std::int64_t>(w.size()));
        w.append_counts<std::uint32_t>({1, 2});
        const auto path = dir.write("a.phu", w.bytes());
        EXPECT_EQ(read_phu(path, 0).counts, (std::vector<double>{1, 2}));
        EXPECT_EQ(error_message([&] { read_phu(path, 1); }),
                  path.string() + ": could not determine bin count for PHU curve 1");
    }
    // Without NumberOfCurves, data-offset indices 0, 1, 2 make three curves.
    {
        // The curve count is inferred from the distinct DataOffset indices 0, 1 and 2. The
        // CurveIndex tag at index 1 repeats an index that is already counted, so it adds no curve.
        PhuWriter w;
        w.integer("HistResDscr_HistogramBins", -1, 1);
        w.real("MeasDesc_Resolution", -1, 1e-11);
        std::size_t at[3];
        for (int c = 0; c < 3; ++c) at[c] = w.integer("HistResDscr_DataOffset", c, 0);
        w.integer("HistResDscr_CurveIndex", 1, 1);  // counted once
        w.header_end();
        // Curve c's offset is 4c bytes past the end of the header, so curve 2 reads the third
        // count, 7.
        for (int c = 0; c < 3; ++c) w.patch_integer(at[c], static_cast<std::int64_t>(w.size()) + 4 * c);
        w.append_counts<std::uint32_t>({5, 6, 7});
        const auto path = dir.write("a.phu", w.bytes());
        const auto p = read_phu(path, 2);
        EXPECT_EQ(p.curve_count, 3);
        EXPECT_EQ(p.counts, std::vector<double>{7});
    }
}

TEST(PhuReader, TagParsing) {
    // A 17-byte string takes 7 padding bytes, a 16-byte one none.
    PhuWriter w;
    // Payloads are padded to a multiple of 8 bytes: 17 → 24, 16 → 16, 8 → 8 and 6 → 8. Together
    // with 48 bytes per tag record and the 16-byte preamble, this gives the expected size.
    w.payload("Seventeen", -1, TY_ANSISTRING, std::string(17, 'a'));
    w.payload("Sixteen", -1, TY_BINARY_BLOB, std::string(16, 'b'));
    w.payload("Floats", -1, TY_FLOAT8_ARRAY, std::string(8, '\0'));
    w.payload("Wide", -1, TY_WIDESTRING, std::string("A\0\0\xD8" "B\0", 6));  // lone high surrogate
    w.real("Date", -1, 45000.5, TY_TDATETIME);
    w.integer("Flag", 3, 1, TY_BOOL8);
    w.integer("Flag", 4, 0, TY_BOOL8);
    w.integer("Bits", -1, 5, TY_BITSET64);
    w.integer("Colour", -1, 5, TY_COLOR8);
    w.empty("Nothing", 0);
    w.header_end();
    ASSERT_EQ(w.size(), 16u + 10 * 48 + 24 + 16 + 8 + 8 + 48);
    // Only the tag header is parsed here, with the path passed for messages. The result is the
    // preamble version, the end of Header_End, and every entry grouped by name.
    const PhuTags parsed = internal::_parse_phu_tags(w.bytes(), "/f.phu");
    EXPECT_EQ(parsed.version, "1.0.00");
    EXPECT_EQ(parsed.header_end, static_cast<std::int64_t>(w.size()));
    // ANSI text arrives as a u32string. A 17-character payload comes back whole, so the 7 padding
    // bytes are not part of it.
    EXPECT_EQ(std::get<std::u32string>(parsed.tags.at("Seventeen").front().value), std::u32string(17, U'a'));
    EXPECT_EQ(std::get<PhuBytes>(parsed.tags.at("Sixteen").front().value).data, std::string(16, 'b'));
    // The lone high surrogate cannot form a character and is replaced by U+FFFD, while the
    // characters around it are kept.
    EXPECT_EQ(std::get<std::u32string>(parsed.tags.at("Wide").front().value), U"A\uFFFDB");
    EXPECT_EQ(std::get<double>(parsed.tags.at("Date").front().value), 45000.5);
    ASSERT_EQ(parsed.tags.at("Flag").size(), 2u);
    // Repeated names keep all their entries in file order. The second Flag is the index-4 one.
    EXPECT_EQ(parsed.tags.at("Flag")[1].index, 4);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parsed.tags.at("Nothing").front().value));

    // Lookups: whole-file default only for a missing name; an empty entry gives nothing.
    EXPECT_EQ(internal::_tag_value(parsed.tags, "Absent", std::int64_t{32}), PhuValue(std::int64_t{32}));
    // The default is used only when a name is absent. An entry with no value yields an empty
    // PhuValue even though a default of 32 is offered.
    EXPECT_EQ(internal::_tag_value(parsed.tags, "Nothing", std::int64_t{32}), PhuValue());
    // Without an index, the first Flag entry's value, 1, is returned, even though no entry is
    // whole-file.
    EXPECT_EQ(internal::_tag_value(parsed.tags, "Flag"), PhuValue(std::int64_t{1}));
    // A curve lookup takes the entry whose index matches. With two Flag entries and neither at
    // index 0, curve 0 gets nothing. Bits has a single whole-file entry, which serves any curve,
    // including 9.
    EXPECT_EQ(internal::_curve_tag_value(parsed.tags, "Flag", 4), PhuValue(std::int64_t{0}));
    EXPECT_EQ(internal::_curve_tag_value(parsed.tags, "Flag", 0), PhuValue());
    EXPECT_EQ(internal::_curve_tag_value(parsed.tags, "Bits", 9), PhuValue(std::int64_t{5}));
}

TEST(PhuReader, Messages) {
    struct Case {
        const char* name;
        std::function<std::string()> bytes;
        std::int64_t curve_index;
        std::string message;  // after "{path}: "
    };
    // with() builds the standard one-curve file, minus the skipped tags, plus the extra ones.
    // raw() returns fixed bytes.
    const auto with = [](std::function<void(PhuWriter&)> extra, std::set<std::string> skip = {}) {
        return [=] { return one_curve_phu(skip, extra); };
    };
    const auto raw = [](std::string bytes) { return [=] { return bytes; }; };
    // patched() sets the data offset to from_end bytes before the end of the header. A nonzero
    // value then overwrites the offset field directly, which allows negative or huge offsets. With
    // from_end 48, the offset lands at the start of the 48-byte Header_End record.
    const auto patched = [](std::size_t from_end, std::int64_t value) {
        return [=] {
            PhuWriter w;
            w.integer("HistoResult_NumberOfCurves", -1, 1);
            w.integer("HistResDscr_HistogramBins", 0, 3);
            const auto at = w.integer("HistResDscr_DataOffset", 0, 0);
            w.real("MeasDesc_Resolution", -1, 1e-11);
            w.header_end();
            w.patch_integer(at, static_cast<std::int64_t>(w.size()) - static_cast<std::int64_t>(from_end));
            w.append_counts<std::uint32_t>({1, 2, 3});
            std::string b = w.bytes();
            if (value != 0) velorin::testing::put_le<std::int64_t>(b, at, value);
            return b;
        };
    };
    const Case cases[] = {
        {"15 bytes", raw(std::string("PQHISTO\0" "1.0.00\0", 15)), 0, "truncated PHU header"},
        {"wrong magic", raw(std::string("PQTTTR\0\0" "1.0.00\0\0", 16)), 0,
         "not a PicoQuant PHU/PQHISTO file (magic='PQTTTR', version='1.0.00')"},
        {"eighth byte not NUL", raw(std::string("PQHISTOX" "2.0\0\0\0\0\0", 16)), 0,
         "not a PicoQuant PHU/PQHISTO file (magic='PQHISTOX', version='2.0')"},
        {"high byte in magic", raw(std::string("PQ\x80HISTO" "\0\0\0\0\0\0\0\0", 16)), 0,
         "not a PicoQuant PHU/PQHISTO file (magic='PQ\xEF\xBF\xBDHISTO', version='')"},
        {"no tags at all", raw(std::string("PQHISTO\0" "1.0.00\0\0", 16)), 0, "truncated PHU tag header"},
        {"no Header_End", [] {
             // A tag header that never reaches Header_End is reported as truncated rather than as
             // missing curves.
             PhuWriter w;
             w.integer("HistoResult_NumberOfCurves", -1, 1);
             return w.bytes();
         }, 0, "truncated PHU tag header"},
        {"cut inside a tag", [] {
             std::string b = one_curve_phu();
             // The cut falls 20 bytes into the second tag record, after the 16-byte preamble and
             // the 48-byte first record.
             return b.substr(0, 16 + 48 + 20);
         }, 0, "truncated PHU tag header"},
        {"unsupported type", with([](PhuWriter& w) { w.tag("Odd_Tag", -1, 0x00000001, 0); }), 0,
         "unsupported PHU tag type 0x00000001 for 'Odd_Tag'"},
        {"negative payload length", with([](PhuWriter& w) {
             // Cast to uint64, -8 becomes an enormous length, which is reported as an invalid
             // length rather than as a truncated payload.
             w.tag("Comment", -1, TY_ANSISTRING, static_cast<std::uint64_t>(-8));
         }), 0, "invalid payload length for PHU tag 'Comment'"},
        {"payload length near 2^63", with([](PhuWriter& w) {
             // A length near 2^63 is likewise reported as invalid, not as truncated.
             w.tag("Blob", -1, TY_BINARY_BLOB, 0x7FFFFFFFFFFFFFF8ull);
         }), 0, "invalid payload length for PHU tag 'Blob'"},
        {"payload past the end", [] {
             PhuWriter w;
             // The nine bytes that follow cover the declared length but not its padding to 16, so
             // the payload counts as truncated.
             w.tag("Blob", -1, TY_BINARY_BLOB, 9);
             w.append("123456789");
             return w.bytes();
         }, 0, "truncated payload for PHU tag 'Blob'"},
        {"declares no curves", with([](PhuWriter& w) { w.integer("HistoResult_NumberOfCurves", -1, 0); },
                                    {"HistoResult_NumberOfCurves"}),
         0, "PHU file declares no histogram curves"},
        {"zero does not fall back to counting", with([](PhuWriter& w) {
             // A real 0.9 counts as zero curves. An explicit zero is an error in itself, and the
             // reader does not fall back to counting data-offset indices.
             w.real("HistoResult_NumberOfCurves", -1, 0.9);
         }, {"HistoResult_NumberOfCurves"}), 0, "PHU file declares no histogram curves"},
        {"nothing to count", with([](PhuWriter&) {}, {"HistoResult_NumberOfCurves", "HistResDscr_DataOffset"}), 0,
         "PHU file declares no histogram curves"},
        {"curve index 1 of 1", with({}), 1, "histogram curve index 1 is outside 0..0"},
        {"8 bits per bin", with([](PhuWriter& w) { w.integer("HistoResult_BitsPerBin", -1, 8); },
                                {"HistoResult_BitsPerBin"}),
         0, "unsupported PHU BitsPerBin=8; supported values are 16, 32, and 64"},
        {"empty BitsPerBin", with([](PhuWriter& w) { w.empty("HistoResult_BitsPerBin"); },
                                  {"HistoResult_BitsPerBin"}),
         0, "unsupported PHU BitsPerBin=0; supported values are 16, 32, and 64"},
        {"no bins", with({}, {"HistResDscr_HistogramBins"}), 0, "could not determine bin count for PHU curve 0"},
        {"zero bins", with([](PhuWriter& w) { w.integer("HistResDscr_HistogramBins", 0, 0); },
                           {"HistResDscr_HistogramBins"}),
         0, "could not determine bin count for PHU curve 0"},
        {"no data offset", with([](PhuWriter& w) { w.integer("HistResDscr_CurveIndex", 0, 0); },
                                {"HistResDscr_DataOffset"}),
         0, "missing data offset for PHU curve 0"},
        {"offset inside the tags", patched(48, 0), 0,
         "invalid data offset for PHU curve 0; it points inside the tag header"},
        {"negative offset", patched(0, -4), 0, "invalid data offset for PHU curve 0; it points inside the tag header"},
        {"data one byte short", [] {
             // The counts start at 368: the 16-byte preamble, 7 tag records of 48 bytes, and the
             // 16-byte padded HW_Type text. Three 32-bit counts need 12 bytes, and only 11 remain.
             std::string b = one_curve_phu();
             b.pop_back();
             return b;
         }, 0, "truncated PHU data for curve 0 at byte offset 368"},
        {"offset near 2^63", patched(0, 0x7FFFFFFFFFFFFFF0ll), 0,
         "truncated PHU data for curve 0 at byte offset 9223372036854775792"},
        {"2^40 bins", with([](PhuWriter& w) { w.integer("HistResDscr_HistogramBins", 0, 1ll << 40); },
                           {"HistResDscr_HistogramBins"}),
         0, "truncated PHU data for curve 0 at byte offset 368"},
        {"2^62 bins of 64 bits", [] { return one_curve_phu({"HistResDscr_HistogramBins"}, [](PhuWriter& w) {
             // 2^62 bins of 8 bytes each would be 2^65 bytes, which is more than 64 bits can hold.
             // The test requires a truncation report at offset 368 rather than a wrapped size that
             // passes.
             w.integer("HistResDscr_HistogramBins", 0, 1ll << 62);
         }, 64); }, 0, "truncated PHU data for curve 0 at byte offset 368"},
        {"no resolution", with({}, {"HistResDscr_MDescResolution"}), 0,
         "missing or invalid histogram resolution for PHU curve 0"},
        {"zero resolution", with([](PhuWriter& w) { w.real("HistResDscr_MDescResolution", 0, 0.0); },
                                 {"HistResDscr_MDescResolution"}),
         0, "missing or invalid histogram resolution for PHU curve 0"},
        {"NaN resolution", with([](PhuWriter& w) {
             // The resolution must be a finite positive number. Zero, NaN, or a value that
             // overflows once converted to ns all give the generic message.
             w.real("HistResDscr_MDescResolution", 0, std::numeric_limits<double>::quiet_NaN());
         }, {"HistResDscr_MDescResolution"}), 0, "missing or invalid histogram resolution for PHU curve 0"},
        {"resolution overflowing in ns", with([](PhuWriter& w) {
             // 1e300 s is 1e309 ns, which overflows a double to infinity and is treated as
             // invalid. 1e290 s stays finite and instead gets the range message, which states the
             // limits of 1e-15 to 0.001 s.
             w.real("HistResDscr_MDescResolution", 0, 1e300);
         }, {"HistResDscr_MDescResolution"}), 0, "missing or invalid histogram resolution for PHU curve 0"},
        {"resolution of 1e290 s", with([](PhuWriter& w) { w.real("HistResDscr_MDescResolution", 0, 1e290); },
                                        {"HistResDscr_MDescResolution"}),
         0, "histogram resolution of PHU curve 0 (HistResDscr_MDescResolution = 1e+290 s) lies outside 1e-15 to 0.001 s"},
        {"resolution of 10 ms", with([](PhuWriter& w) { w.real("HistResDscr_MDescResolution", 0, 0.01); },
                                     {"HistResDscr_MDescResolution"}),
         0, "histogram resolution of PHU curve 0 (HistResDscr_MDescResolution = 0.01 s) lies outside 1e-15 to 0.001 s"},
        {"resolution of 1e-20 s", with([](PhuWriter& w) { w.real("HistResDscr_MDescResolution", 0, 1e-20); },
                                       {"HistResDscr_MDescResolution"}),
         0, "histogram resolution of PHU curve 0 (HistResDscr_MDescResolution = 1e-20 s) lies outside 1e-15 to 0.001 s"},
    };
    // Every case rewrites the same file, and the message must carry that path as its prefix.
    ScratchFolder dir;
    const auto path = dir.path() / "in.phu";
    for (const auto& c : cases) {
        dir.write("in.phu", c.bytes());
        EXPECT_EQ(error_message([&] { read_phu(path, c.curve_index); }), path.string() + ": " + c.message) << c.name;
    }
}

}  // namespace
}  // namespace velorin::histogram_file_io
