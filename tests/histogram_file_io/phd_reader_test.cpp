// SPDX-License-Identifier: MIT
#include "histogram_file_io/phd_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "histogram_file_io/file_builders.h"

namespace velorin::histogram_file_io {
namespace {

using velorin::testing::error_message;
using velorin::testing::make_phd;
using velorin::testing::put_le;
using velorin::testing::ScratchFolder;

// The counts come back as doubles, so the largest 32-bit count, 4294967295, has to survive
// unchanged. The resolution is stored as a float: 0.004f widened to double is exactly
// 0.004000000189989805, and the exact comparison shows it is not rounded back to the decimal
// 0.004. A plain file with no other information reports curve 0 of 1 and leaves time_origin_ns
// empty.
TEST(PhdReader, ReadsTheCurveAndWidensTheResolutionExactly) {
    ScratchFolder dir;
    const auto path = dir.write("a.phd", make_phd({0, 5, 4294967295u, 7}, 0.004f));
    const LoadedCurve p = read_phd(path);
    EXPECT_EQ(p.counts, (std::vector<double>{0, 5, 4294967295.0, 7}));
    EXPECT_EQ(p.bin_width_ns, 0.004000000189989805);
    EXPECT_EQ(p.channels_declared, 4);
    EXPECT_EQ(p.source_format, "PicoHarp 300 PHD");
    EXPECT_EQ(p.curve_index, 0);
    EXPECT_EQ(p.curve_count, 1);
    EXPECT_FALSE(p.time_origin_ns.has_value());
}

// Each edit is applied to a fresh three-bin file, and every variant must still yield the counts 1,
// 2, 3 unchanged.
TEST(PhdReader, AcceptedVariants) {
    struct Case {
        const char* name;
        std::function<void(std::string&)> edit;
    };
    const Case cases[] = {
        {"identification later in the area", [](std::string& b) {
             // Blanking the first 16 bytes and writing the 12-byte identification at byte 52 makes
             // it end exactly at byte 64. That is the last place the search still accepts; the
             // rejected case in ChecksInOrderWithTheirMessages starts it at 60, which runs past
             // 64.
             std::memset(b.data(), 0, 16);
             std::memcpy(b.data() + 52, "PicoHarp 300", 12);
         }},
        {"version text longer than 2.0", [](std::string& b) { std::memcpy(b.data() + 16, "2.0.1a", 6); }},
        {"version text of six bytes without NUL", [](std::string& b) { std::memcpy(b.data() + 16, "2.0xyz", 6); }},
        {"counts after a gap", [](std::string& b) {
             // Moving the data offset to 900 and inserting 36 filler bytes at 864 shifts the
             // counts from 864 to 864 + 36 = 900. The reader must therefore follow the declared
             // offset rather than assume the counts start where the header ends.
             put_le<std::int32_t>(b, PHD_DATA_OFFSET_OFFSET, 900);
             b.insert(864, 36, '\xAA');
         }},
        {"trailing bytes", [](std::string& b) { b.append(10, '\0'); }},
    };
    ScratchFolder dir;
    for (const auto& c : cases) {
        // make_phd builds an 864-byte header with the counts right behind it, so each edit below
        // works on fixed byte positions.
        std::string bytes = make_phd({1, 2, 3});
        c.edit(bytes);
        const auto p = read_phd(dir.write("a.phd", bytes));
        EXPECT_EQ(p.counts, (std::vector<double>{1, 2, 3})) << c.name;
    }
}

// The cases run in the order the reader checks them, and several pairs pin that order. A bad curve
// count beats a bad curve index, and a bad curve index beats a bad resolution, because each of
// those files has both faults and must report the earlier one.
TEST(PhdReader, ChecksInOrderWithTheirMessages) {
    struct Case {
        const char* name;
        std::function<void(std::string&)> edit;
        std::int64_t curve_index;
        std::string message;  // after "{path}: "
    };
    // Both helpers return edits that overwrite one little-endian field. i32 takes any offset,
    // while f32 always writes the first curve's resolution.
    const auto i32 = [](std::size_t at, std::int32_t v) { return [=](std::string& b) { put_le(b, at, v); }; };
    const auto f32 = [](float v) { return [=](std::string& b) { put_le(b, PHD_RESOLUTION_OFFSET, v); }; };
    // The ranges shown are: resolution 0, negative, NaN, infinite or 1e6 is rejected; channels
    // must be positive; and the data offset may not be 863, one byte inside the 864-byte header.
    // Sizes are not summed into a wrapped value: 2^31-1 channels or the largest data offset is
    // reported as a truncated histogram.
    const Case cases[] = {
        {"863 bytes", [](std::string& b) { b.resize(863); }, 0, "truncated PicoHarp PHD header"},
        {"empty", [](std::string& b) { b.clear(); }, 0, "truncated PicoHarp PHD header"},
        {"no identification", [](std::string& b) { b[0] = 'X'; }, 0,
         "unsupported PHD header (PicoHarp 300 not found)"},
        {"identification past byte 64", [](std::string& b) {
             b[0] = 'X';
             std::memcpy(b.data() + 60, "PicoHarp 300", 12);
         }, 0, "unsupported PHD header (PicoHarp 300 not found)"},
        {"version 1.1", [](std::string& b) { std::memcpy(b.data() + 16, "1.1\0\0\0", 6); }, 0,
         "unsupported PicoHarp PHD version '1.1'"},
        {"version with a high byte", [](std::string& b) { std::memcpy(b.data() + 16, "\xFF" "2.0", 4); }, 0,
         "unsupported PicoHarp PHD version '\xEF\xBF\xBD" "2.0'"},
        // Curve k's header ends at 864 + 172 k, so a second curve needs 172 more header bytes.
        {"two curves, one curve header", i32(PHD_NUMBER_OF_CURVES_OFFSET, 2), 0,
         "the PHD file declares 2 curves, which its header cannot hold"},
        {"too many curves beat a bad curve index", i32(PHD_NUMBER_OF_CURVES_OFFSET, 2), 3,
         "the PHD file declares 2 curves, which its header cannot hold"},
        {"no curves", i32(PHD_NUMBER_OF_CURVES_OFFSET, 0), 0, "the PHD file declares 0 curves, which its header cannot hold"},
        {"2^31-1 curves", i32(PHD_NUMBER_OF_CURVES_OFFSET, 2147483647), 0,
         "the PHD file declares 2147483647 curves, which its header cannot hold"},
        {"16 bits per record", i32(PHD_BITS_PER_RECORD_OFFSET, 16), 0, "unsupported PHD layout (16 bits/record, 1 boards)"},
        {"two boards", i32(PHD_NUMBER_OF_BOARDS_OFFSET, 2), 0, "unsupported PHD layout (32 bits/record, 2 boards)"},
        {"curve index 1", [](std::string&) {}, 1, "histogram curve index 1 is outside 0..0"},
        {"curve index before resolution", f32(0.0f), 1, "histogram curve index 1 is outside 0..0"},
        {"resolution 0", f32(0.0f), 0, "invalid resolution in the PicoHarp curve header"},
        {"negative resolution", f32(-0.004f), 0, "invalid resolution in the PicoHarp curve header"},
        {"NaN resolution", f32(std::numeric_limits<float>::quiet_NaN()), 0,
         "invalid resolution in the PicoHarp curve header"},
        {"infinite resolution", f32(std::numeric_limits<float>::infinity()), 0,
         "invalid resolution in the PicoHarp curve header"},
        {"resolution 1e6", f32(1000000.0f), 0, "invalid resolution in the PicoHarp curve header"},
        {"zero channels", i32(PHD_CHANNELS_OFFSET, 0), 0, "invalid PicoHarp curve header"},
        {"negative channels", i32(PHD_CHANNELS_OFFSET, -5), 0, "invalid PicoHarp curve header"},
        {"data offset 863", i32(PHD_DATA_OFFSET_OFFSET, 863), 0, "invalid PicoHarp curve header"},
        {"one byte short", [](std::string& b) { b.pop_back(); }, 0, "truncated PHD histogram (3 bins at byte offset 864)"},
        {"2^31-1 channels", i32(PHD_CHANNELS_OFFSET, 2147483647), 0,
         "truncated PHD histogram (2147483647 bins at byte offset 864)"},
        {"largest data offset", i32(PHD_DATA_OFFSET_OFFSET, 2147483647), 0,
         "truncated PHD histogram (3 bins at byte offset 2147483647)"},
    };
    ScratchFolder dir;
    const auto path = dir.path() / "a.phd";
    for (const auto& c : cases) {
        std::string bytes = make_phd({1, 2, 3});
        c.edit(bytes);
        dir.write("a.phd", bytes);
        // error_message runs the call and returns the text of what it throws. Every message must
        // be prefixed with the file path and ": ".
        EXPECT_EQ(error_message([&] { read_phd(path, c.curve_index); }), path.string() + ": " + c.message) << c.name;
    }
}

// A file of exactly 864 bytes clears the header-size check, which rejects 863. With one declared
// channel it then needs 4 more bytes at offset 864, so it fails at the histogram stage instead.
TEST(PhdReader, EightHundredSixtyFourBytesPassTheHeaderCheck) {
    ScratchFolder dir;
    std::string bytes = make_phd({});
    ASSERT_EQ(bytes.size(), 864u);
    put_le<std::int32_t>(bytes, PHD_CHANNELS_OFFSET, 1);
    const auto path = dir.write("a.phd", bytes);
    EXPECT_EQ(error_message([&] { read_phd(path); }), path.string() + ": truncated PHD histogram (1 bins at byte offset 864)");
}

// The fixture directory is optional: files that are absent are skipped, and the test is reported
// as skipped only when none of the four could be read.
TEST(PhdReader, RealFixtures) {
    const std::filesystem::path fixtures = VELORIN_FIXTURES_DIR;
    const struct {
        const char* file;
        double bin_width;
        double total;
        std::size_t peak_bin;
        double sync_rate;  // the laser's pulses per second, as the header states it
    } cases[] = {
        {"c153_etoh_2mhz_440nm_4ps.phd", static_cast<double>(0.004f), 12645556, 3358, 2008600},
        {"c153_etoh_irf_2mhz_440nm_4ps.phd", static_cast<double>(0.004f), 319391, 3312, 2008790},
        {"daa_etoh_2-5mhz_375nm_128ps.phd", static_cast<double>(0.128f), 1048355, 56, 4999950},
        {"daa_etoh_irf_2-5mhz_375nm_128ps.phd", static_cast<double>(0.128f), 12393, 53, 4999950},
    };
    int read = 0;
    for (const auto& c : cases) {
        const auto path = fixtures / c.file;
        if (!std::filesystem::exists(path)) continue;
        const auto p = read_phd(path);
        // Each fixture holds 65536 bins. Its peak bin holds exactly 10000 counts, and its total is
        // compared exactly against a known sum.
        ASSERT_EQ(p.counts.size(), 65536u) << c.file;
        EXPECT_EQ(p.channels_declared, 65536);
        EXPECT_EQ(p.bin_width_ns, c.bin_width) << c.file;
        double total = 0;
        for (const double v : p.counts) total += v;
        EXPECT_EQ(total, c.total) << c.file;
        EXPECT_EQ(p.counts[c.peak_bin], 10000.0) << c.file;
        // The period in ns is 1e9 divided by the stated sync rate. For example, 2008600 Hz gives
        // about 497.9 ns. The comparison is exact, so the reader's result must equal this same
        // division.
        EXPECT_EQ(p.excitation_period_ns, 1e9 / c.sync_rate) << c.file;
        ++read;
    }
    if (read == 0) GTEST_SKIP() << "real PHD fixtures not found in " << fixtures;
}

// Seven curves, curve 5 at 0.512 ns and the others at 0.128 ns; each curve's
// total equals its header's IntegralCount (PROVENANCE.md).
TEST(PhdReader, RealSevenCurveFile) {
    // read_phd_curves returns every curve of the file in order, each with its own index, the curve
    // count, and its bin width.
    const auto path = std::filesystem::path(VELORIN_TEST_DATA_DIR) / "real" / "picoharp_v20_sample.phd";
    const double totals[] = {45372, 8114562, 8242132, 5762285, 6309910, 9367356, 9357943};
    const auto curves = read_phd_curves(path);
    ASSERT_EQ(curves.size(), 7u);
    for (std::size_t k = 0; k < curves.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(curves[k].counts.size(), 65536u);
        EXPECT_EQ(curves[k].bin_width_ns, static_cast<double>(k == 5 ? 0.512f : 0.128f));
        EXPECT_EQ(std::accumulate(curves[k].counts.begin(), curves[k].counts.end(), 0.0), totals[k]);
        EXPECT_EQ(curves[k].curve_index, static_cast<std::int64_t>(k));
        EXPECT_EQ(curves[k].curve_count, 7);
        EXPECT_EQ(curves[k].channel, 0);
        // The sync rate belongs to the whole measurement, so every curve carries the same period
        // within a 1 ns tolerance.
        EXPECT_NEAR(*curves[k].excitation_period_ns, 6433.0, 1.0);  // 155 kHz
    }
    // Reading a single curve by index must give the same counts as the matching element of the
    // whole-file read.
    EXPECT_EQ(read_phd(path, 5).counts, curves[5].counts);
}

// Curve k's fields lie 172 bytes after curve k-1's; the counts may lie anywhere
// after the last curve header.
TEST(PhdReader, MultiCurveLayout) {
    // make_phd({}) leaves exactly the 864-byte header. Growing it by one curve header makes room
    // for curve 1's fields, so its data can start at 864 + 172 = 1036.
    ScratchFolder dir;
    std::string bytes = make_phd({});
    put_le<std::int32_t>(bytes, PHD_NUMBER_OF_CURVES_OFFSET, 2);
    bytes.resize(PHD_HEADER_SIZE + PHD_CURVE_HEADER_SIZE, '\0');
    const auto data = static_cast<std::int32_t>(bytes.size());
    for (std::size_t k = 0; k < 2; ++k) {
        // Each field of curve k is written at curve 0's offset plus k times the curve-header size.
        put_le<float>(bytes, PHD_RESOLUTION_OFFSET + k * PHD_CURVE_HEADER_SIZE, k == 0 ? 0.004f : 0.016f);
        put_le<std::int32_t>(bytes, PHD_CHANNELS_OFFSET + k * PHD_CURVE_HEADER_SIZE, 2);
        // Curve 0's two 32-bit counts take 8 bytes, so curve 1's data starts 8 bytes after curve
        // 0's.
        put_le<std::int32_t>(bytes, PHD_DATA_OFFSET_OFFSET + k * PHD_CURVE_HEADER_SIZE, data + 8 * static_cast<int>(k));
        // The routing-channel field surfaces as LoadedCurve::channel, which is why curve 1 reports
        // 3.
        put_le<std::int32_t>(bytes, PHD_ROUTING_CHANNEL_OFFSET + k * PHD_CURVE_HEADER_SIZE, 2 + static_cast<int>(k));
    }
    // The four counts are laid out back to back: 1 and 2 belong to curve 0, and 30 and 40 to curve
    // 1.
    for (std::uint32_t v : {1u, 2u, 30u, 40u}) velorin::testing::append_le(bytes, v);
    const auto path = dir.write("two.phd", bytes);
    const auto curves = read_phd_curves(path);
    ASSERT_EQ(curves.size(), 2u);
    EXPECT_EQ(curves[1].counts, (std::vector<double>{30, 40}));
    EXPECT_EQ(curves[1].bin_width_ns, static_cast<double>(0.016f));
    EXPECT_EQ(curves[1].channel, 3);
    // Curve 1's counts may not start inside its own header.
    put_le<std::int32_t>(bytes, PHD_DATA_OFFSET_OFFSET + PHD_CURVE_HEADER_SIZE, data - 1);
    // Curve 1's offset is now data - 1 = 1035, one byte inside its own header, which ends at 1036.
    dir.write("two.phd", bytes);
    // The whole-file read fails, and its message names the curve. A single-curve read of curve 0,
    // however, validates only that curve and still succeeds.
    EXPECT_EQ(error_message([&] { read_phd_curves(path); }), path.string() + ": invalid PicoHarp curve header of curve 1");
    EXPECT_EQ(read_phd(path, 0).counts, (std::vector<double>{1, 2}));
}

}  // namespace
}  // namespace velorin::histogram_file_io
