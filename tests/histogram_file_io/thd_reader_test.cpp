// SPDX-License-Identifier: MIT
#include "histogram_file_io/thd_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>

#include "histogram_file_io/file_builders.h"

namespace velorin::histogram_file_io {
namespace {

using velorin::testing::error_message;
using velorin::testing::put_le;
using velorin::testing::ScratchFolder;

// The reader tests run on real TimeHarp files kept under the test data folder, not on built bytes.
const std::filesystem::path THD = std::filesystem::path(VELORIN_TEST_DATA_DIR) / "real" / "thd";

std::string file_bytes(const std::filesystem::path& path) {
    // Binary mode and istreambuf_iterator keep every byte as stored, so the edits below land at
    // exact file offsets.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The Nile Blue pair: four routing channels of 4096 bins, data only in curve 0,
// whose total equals the curve header's IntegralCount.
TEST(ThdReader, RealPair) {
    // Expected figures for curve 0 only: its summed counts, the index of its highest bin and that
    // bin's count.
    struct Case {
        const char* file;
        double total;
        std::size_t peak;
        double peak_counts;
    };
    const Case cases[] = {{"timeharp200_irf.thd", 895452, 57, 48930},
                          {"timeharp200_nile_blue_glycerol.thd", 2955818, 67, 42318}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto curves = read_thd_curves(THD / c.file);
        ASSERT_EQ(curves.size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(curves[k].counts.size(), 4096u);
            EXPECT_EQ(curves[k].channels_declared, 4096);
            // The expected width is a float literal widened to double, so the reader must return
            // the stored 32-bit resolution exactly rather than a rounded decimal.
            EXPECT_EQ(curves[k].bin_width_ns, static_cast<double>(0.036461625f));
            EXPECT_EQ(curves[k].channel, static_cast<std::int64_t>(k));
            EXPECT_EQ(curves[k].curve_count, 4);
            EXPECT_EQ(curves[k].source_format, "TimeHarp 200 THD");
        }
        const auto& counts = curves[0].counts;
        // Starting the sum at 0.0 makes it a double; these totals are far below 2^53, so exact
        // equality holds.
        EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0.0), c.total);
        const auto peak = std::max_element(counts.begin(), counts.end());
        EXPECT_EQ(static_cast<std::size_t>(peak - counts.begin()), c.peak);
        EXPECT_EQ(*peak, c.peak_counts);
        // Curve 3 must be all zero, which checks that curve 0's data is not spread into the other
        // routing channels.
        EXPECT_EQ(std::accumulate(curves[3].counts.begin(), curves[3].counts.end(), 0.0), 0.0);
    }
}

TEST(ThdReader, MalformedFiles) {
    const std::string good = file_bytes(THD / "timeharp200_irf.thd");
    struct Case {
        const char* name;
        std::function<void(std::string&)> edit;
        std::string message;  // after "{path}: "
    };
    // Builds an edit that writes one little-endian int32 at a header offset, for the cases that
    // change a single field.
    const auto i32 = [](std::size_t at, std::int32_t v) { return [=](std::string& b) { put_le(b, at, v); }; };
    const Case cases[] = {
        {"header only in part", [](std::string& b) { b.resize(587); }, "truncated TimeHarp THD header"},
        {"another instrument", [](std::string& b) { b[0] = 'X'; }, "unsupported THD header (TimeHarp 200 not found)"},
        {"version 5.0", [](std::string& b) { b[16] = '5'; }, "unsupported TimeHarp THD version '5.0'"},
        {"16-bit bins", i32(THD_BITS_PER_CHANNEL_OFFSET, 16), "unsupported THD layout (16 bits/channel, 1 boards)"},
        {"two boards", i32(THD_NUMBER_OF_BOARDS_OFFSET, 2), "unsupported THD layout (32 bits/channel, 2 boards)"},
        {"TTTR mode", i32(THD_MEASUREMENT_MODE_OFFSET, 1),
         "the THD file was recorded in measurement mode 1 and holds no histograms"},
        {"no channels", i32(THD_CHANNELS_OFFSET, 0), "invalid THD header (0 channels, 4 curves)"},
        {"no curves", i32(THD_NUMBER_OF_CURVES_OFFSET, -1), "invalid THD header (4096 channels, -1 curves)"},
        {"largest counts", [](std::string& b) {
             // With both counts at the int32 maximum the data would need about 2147483647² × 4
             // bytes (≈1.8e19), and the case expects the plain truncation message for that size.
             put_le<std::int32_t>(b, THD_CHANNELS_OFFSET, 2147483647);
             put_le<std::int32_t>(b, THD_NUMBER_OF_CURVES_OFFSET, 2147483647);
         }, "truncated THD histograms (2147483647 curves of 2147483647 bins)"},
        {"last curve one byte short", [](std::string& b) { b.pop_back(); }, "truncated THD histograms (4 curves of 4096 bins)"},
        {"zero resolution in curve 2", [](std::string& b) {
             // Curve 2's header begins after the board block and two curve blocks of 100 header
             // bytes plus 4 × 4096 count bytes each, that is 2 × 16484 = 32968 bytes past the
             // board.
             put_le<float>(b, THD_BOARDS_OFFSET + THD_BOARD_SIZE + 2 * (100 + 4 * 4096) + THD_CURVE_RESOLUTION, 0.0f);
         }, "invalid resolution in the header of THD curve 2"},
    };
    ScratchFolder dir;
    for (const auto& c : cases) {
        // Each case edits a fresh copy of the good bytes, so edits never add up across cases.
        std::string bytes = good;
        c.edit(bytes);
        const auto path = dir.write("bad.thd", bytes);
        EXPECT_EQ(error_message([&] { read_thd_curves(path); }), path.string() + ": " + c.message) << c.name;
    }
    const auto path = dir.write("good.thd", good);
    // The unedited file holds 4 curves, so index 4 is one past the last valid index 3.
    EXPECT_EQ(error_message([&] { read_thd(path, 4); }), path.string() + ": histogram curve index 4 is outside 0..3");
}

}  // namespace
}  // namespace velorin::histogram_file_io
