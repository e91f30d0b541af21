// SPDX-License-Identifier: MIT
// Files from the histogram writers come back through the loading dispatch
// (which picks the reader by first bytes, extension and content) unchanged.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "histogram_file_io/file_builders.h"
#include "histogram_file_io/histogram_writers.h"
#include "laplace_fit_backend/histogram_loading.h"

namespace velorin::backend {
namespace {

using histogram_file_io::HistogramCurve;
using histogram_file_io::HistogramFileFormat;

TEST(WrittenHistograms, EveryFormatLoadsBackThroughTheDispatch) {
    velorin::testing::ScratchFolder folder;
    std::vector<double> counts(4096);
    // The formula gives integer counts from 0 to 10006 in a varied, non-monotone order. Whole
    // numbers this size can be stored exactly by every format.
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<double>((i * 7919) % 10007);
    const HistogramCurve curve{counts, 0.064};

    struct Case {
        HistogramFileFormat format;
        const char* source_format;
        double bin_width_ns;
        double tolerance;
    };
    // PHD stores the bin width as a float, so its expected width is the float-rounded 0.064.
    // Generic ASCII writes times as text, so it allows 1e-12.
    const Case cases[] = {
        {HistogramFileFormat::phu, "PicoQuant PHU", 0.064, 0.0},
        {HistogramFileFormat::phd, "PicoHarp 300 PHD", static_cast<double>(0.064f), 0.0},
        {HistogramFileFormat::marker, "PicoQuant marker ASCII", 0.064, 0.0},
        {HistogramFileFormat::generic, "Generic two-column ASCII (time in ns)", 0.064, 1e-12},
    };
    for (const auto& c : cases) {
        // The extension follows the format, so the dispatch may use the name as well as the
        // content.
        const std::string name = "decay" + std::string(histogram_file_io::format_extension(c.format));
        const auto path = folder.path() / name;
        histogram_file_io::write_histogram(path, c.format, curve, "simulated");
        const std::vector<LoadedCurve> loaded = load_histogram_curves(path);
        ASSERT_EQ(loaded.size(), 1u) << name;
        EXPECT_EQ(loaded[0].counts, counts) << name;
        EXPECT_EQ(loaded[0].source_format, c.source_format);
        ASSERT_TRUE(loaded[0].bin_width_ns.has_value()) << name;
        EXPECT_NEAR(*loaded[0].bin_width_ns, c.bin_width_ns, c.tolerance) << name;
        // Every format must report the 4096 channels it declared.
        EXPECT_EQ(loaded[0].channels_declared, std::int64_t{4096}) << name;
    }
}

// A PHU file is recognised by its first bytes whatever its name says.
TEST(WrittenHistograms, MultiCurvePhuUnderAnyNameLoadsAllCurves) {
    velorin::testing::ScratchFolder folder;
    // The three curves differ in length and bin width, and the ".dat" name gives no hint of the
    // format.
    const std::vector<HistogramCurve> curves = {{{1, 2, 3}, 0.004}, {{4, 5}, 0.008}, {{6}, 0.016}};
    const auto path = folder.path() / "three_channels.dat";
    histogram_file_io::write_phu(path, curves, "MultiHarp 150 4N");
    const std::vector<LoadedCurve> loaded = load_histogram_curves(path);
    ASSERT_EQ(loaded.size(), 3u);
    for (std::size_t i = 0; i < curves.size(); ++i) {
        EXPECT_EQ(loaded[i].counts, curves[i].counts);
        // The loaded optional width is compared exactly with the written one.
        EXPECT_EQ(loaded[i].bin_width_ns, curves[i].bin_width_ns);
        EXPECT_EQ(loaded[i].curve_index, static_cast<std::int64_t>(i));
        EXPECT_EQ(loaded[i].curve_count, 3);
        // The format name the loader reports is built from the instrument name given to the
        // writer.
        EXPECT_EQ(loaded[i].source_format, "MultiHarp 150 PHU");
    }
}

}  // namespace
}  // namespace velorin::backend
