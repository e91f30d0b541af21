// SPDX-License-Identifier: MIT
// velorin-cli image and fit --region / --mask on a simulated scan of known
// lifetimes, written as a PTU file with line and frame markers.
#include <tiffio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/format.h"
#include "core/image_simulation.h"
#include "histogram_file_io/ptu_reader.h"
#include "histogram_file_io/ptu_writer.h"
#include "laplace_fit_backend/image_outputs.h"
#include "laplace_fit_backend/npz_probe.h"
#include "support/cli_run.h"
#include "support/scratch_folder.h"

namespace fs = std::filesystem;

namespace velorin {
namespace {

using histogram_file_io::PtuScanPhoton;

// The image is 16 × 12 pixels with 256 bins per pixel. Each half is 8 columns by 12 rows, so it
// holds 96 pixels, the count the region and mask fits print.
constexpr std::size_t kWidth = 16, kHeight = 12, kBins = 256;
constexpr double kPeriodNs = 12.5;
constexpr double kTaus[] = {0.8, 2.0};  // left and right halves
// The Gaussian calibration case below also uses this IRF position and FWHM, so the simulated IRF
// and the one given on the command line agree.
constexpr double kIrfPositionNs = 1.0, kIrfFwhmNs = 0.15;

// Builds two side-by-side regions that cover all rows. The first spans columns 0 to kWidth/2 and
// the second kWidth/2 to kWidth, and each has one lifetime from kTaus.
core::ImageSimulationSpec scan_spec() {
    core::ImageSimulationSpec scene;
    scene.width = kWidth;
    scene.height = kHeight;
    scene.bins = kBins;
    // 12.5 / 256 = 0.048828125 ns, so the 256 bins cover exactly one sync period.
    scene.bin_width_ns = kPeriodNs / kBins;
    scene.sync_period_ns = kPeriodNs;
    scene.regions = {{0, 0, kWidth / 2, kHeight, {{kTaus[0], 1.0}}, 0.0, 1000.0},
                    {kWidth / 2, 0, kWidth, kHeight, {{kTaus[1], 1.0}}, 0.0, 1000.0}};
    scene.irf_position_ns = kIrfPositionNs;
    scene.irf_fwhm_ns = kIrfFwhmNs;
    // Two frames, which the image test expects to see reported as "2 used of 2 found".
    scene.frames = 2;
    return scene;
}

// The scan as a PTU file, its instrument response as a PTU histogram, once per test program.
class ImageCommand : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so every test reads the same scan.ptu and irf.ptu.
    // No test may overwrite them. folder_ is a static pointer because the folder must outlive each
    // fixture instance, and TearDownTestSuite deletes it.
    static void SetUpTestSuite() {
        folder_ = new test::ScratchFolder;
        const core::ImageSimulationSpec scene = scan_spec();
        // The truth is computed once and handed to every simulate_pixel call, so every pixel and
        // frame draws from the same expected decays.
        const core::ImageTruth truth = core::image_truth(scene);
        histogram_file_io::PtuScanSettings s;
        s.pixels_x = kWidth;
        s.lines = kHeight;
        s.frames = scene.frames;
        // These set the marker timing of the scan in sync periods. They change the shape of the
        // file, not the per-pixel counts the tests check.
        s.pixel_syncs = 4000;
        s.line_gap_syncs = 500;
        s.bin_width_ns = scene.bin_width_ns;
        s.sync_period_ns = kPeriodNs;
        histogram_file_io::write_ptu_scan(
            scan(), s, [&](std::size_t frame, std::size_t y, std::size_t x, std::vector<PtuScanPhoton>& out) {
                std::vector<std::uint32_t> counts;
                core::simulate_pixel(scene, truth, frame, x, y, counts);
                for (std::uint32_t b = 0; b < counts.size(); ++b)
                    for (std::uint32_t k = 0; k < counts[b]; ++k) out.push_back({0, b});
            });
        std::vector<double> irf(kBins);
        // The IRF is scaled by 1e6 and rounded, so each bin holds a whole number of counts that
        // the T3 writer can store as records.
        for (std::size_t b = 0; b < kBins; ++b) irf[b] = std::round(1e6 * truth.irf[b]);
        // One curve with the scan's bin width. The measured-IRF case and the fit tests read it
        // back through --irf.
        histogram_file_io::write_ptu_t3(irf_file(), {{irf, scene.bin_width_ns}}, histogram_file_io::PTU_GENERIC_T3);
    }
    static void TearDownTestSuite() { delete folder_; }
    static fs::path scan() { return folder_->path() / "scan.ptu"; }
    static fs::path irf_file() { return folder_->path() / "irf.ptu"; }
    // inline lets the static member be initialised here without a separate out-of-class
    // definition.
    static inline test::ScratchFolder* folder_ = nullptr;
};

// Runs the image command with each calibration and checks the per-pixel phase lifetime map against
// the simulated lifetimes, averaged over each half.
TEST_F(ImageCommand, PhaseLifetimesOfEachRegionWithinTwoPercent) {
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    struct Case {
        const char* name;
        std::vector<std::string> calibration;
    };
    // Converts FWHM to a Gaussian sigma with the factor 2·sqrt(2 ln 2). For example, 0.15 /
    // 2.35482 ≈ 0.0637 ns. repr writes the double so that it reads back unchanged.
    const std::string sigma = repr(kIrfFwhmNs / 2.3548200450309493);
    const Case cases[] = {
        {"measured IRF", {"--irf", irf_file().string()}},
        {"Gaussian IRF", {"--irf-sigma", sigma, "--irf-position", repr(kIrfPositionNs)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases write to the same folder. The second run overwrites the first, and each case
        // reads only what its own run has just written.
        const fs::path out = folder_->path() / "out";
        std::vector<std::string> args = {"image", scan().string(), "--out-dir", out.string(), "--threshold", "100"};
        args.insert(args.end(), c.calibration.begin(), c.calibration.end());
        const test::CliOutcome run = test::run_cli(args);
        ASSERT_EQ(run.status, 0) << run.err;
        // The expected text is built from the constants: kWidth 16, kHeight 12 and kBins 256.
        EXPECT_NE(run.out.find("Image\t16 × 12 pixels, 256 bins"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Frames\t2 used of 2 found"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Written: " + (out / "tau_phase.ome.tif").string()), std::string::npos) << run.out;

        const auto members = test::read_npz(out / "phasor.npz");
        ASSERT_TRUE(members.has_value());
        // The value is a nested array indexed [y][x], as the loops below read it.
        const auto tau = test::member(*members, "tau_phase_ns")["value"];
        for (int region = 0; region < 2; ++region) {
            double sum = 0.0;
            int n = 0;
            for (std::size_t y = 0; y < kHeight; ++y)
                for (std::size_t x = region * kWidth / 2; x < (region + 1) * kWidth / 2; ++x) {
                    sum += tau[y][x].get<double>();
                    ++n;
                }
            // The tolerance is 2 % of the true value: ±0.016 ns for 0.8 ns and ±0.04 ns for 2.0
            // ns.
            EXPECT_NEAR(sum / n, kTaus[region], 0.02 * kTaus[region]) << "region " << region;
        }
        // The TIFF map holds the same values as the archive, as 32-bit floats.
        TIFF* tiff = TIFFOpen((out / "tau_phase.ome.tif").c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        std::vector<float> row(kWidth);
        // Reads row 5 of sample plane 0 into kWidth floats. TIFFReadScanline returns 1 on success.
        ASSERT_EQ(TIFFReadScanline(tiff, row.data(), 5, 0), 1);
        TIFFClose(tiff);
        // Exact equality holds only if the TIFF stores each archive double narrowed to float. Any
        // other rounding path would fail this check.
        for (std::size_t x = 0; x < kWidth; ++x) EXPECT_EQ(row[x], static_cast<float>(tau[5][x].get<double>()));
    }
}

// Fits the summed decay of a rectangle and of a mask in turn. Each case checks the region label
// printed and stored, and that the weighted lifetime is that half's.
TEST_F(ImageCommand, FitOfARegionOrMaskRecoversItsLifetime) {
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    std::vector<double> right_half(kWidth * kHeight, 0.0);
    // i % kWidth is the column, so the mask is 1.0 in columns 8 to 15 (the right half, 96 pixels)
    // and 0.0 elsewhere.
    for (std::size_t i = 0; i < right_half.size(); ++i) right_half[i] = i % kWidth >= kWidth / 2 ? 1.0 : 0.0;
    backend::write_float_tiff(folder_->path() / "right.tif", kWidth, kHeight, right_half, "mask");
    struct Case {
        std::vector<std::string> region;
        std::string name;
        double tau;
    };
    const Case cases[] = {
        {{"--region", "0,0,7,11"}, "rectangle 0,0,7,11 (96 pixels)", kTaus[0]},
        {{"--mask", (folder_->path() / "right.tif").string()},
         "mask " + (folder_->path() / "right.tif").string() + " (96 pixels)", kTaus[1]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = folder_->path() / "region.npz";
        // Bin 15 ends near 15 × 0.0488 ≈ 0.73 ns, ahead of the IRF at 1.0 ns (bin ≈ 20.5). That
        // keeps the background windows off the rise of the decay and the IRF.
        std::vector<std::string> args = {"fit",   scan().string(), "--irf",       irf_file().string(), "--out",
                                         archive.string(), "--set", "start_data=0", "--set",
                                         "background_stop_bin=15", "--set", "irf_background_stop_bin=15",
                                         "--set", "offset_irf=0", "--set", "include_rise_time=false"};
        args.insert(args.end(), c.region.begin(), c.region.end());
        const test::CliOutcome run = test::run_cli(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("Region\t" + c.name), std::string::npos) << run.out;
        const auto members = test::read_npz(archive);
        ASSERT_TRUE(members.has_value());
        std::string region;
        const auto region_member = test::member(*members, "data_region");
        // The region label is stored as an array of character codes. Rebuilding it character by
        // character lets it be compared with the printed text.
        for (const auto& code : region_member["value"]) region += static_cast<char>(code.get<int>());
        EXPECT_EQ(region, c.name);
        const auto tau = test::member(*members, "tau")["value"];
        const auto nph = test::member(*members, "nph")["value"];
        double mean = 0.0;
        // The sum of tau × nph is not divided by the total of nph. The comparison with c.tau
        // therefore holds only if the nph values sum to one.
        for (std::size_t i = 0; i < tau.size(); ++i) mean += tau[i].get<double>() * nph[i].get<double>();
        EXPECT_NEAR(mean, c.tau, 0.05 * c.tau);
    }
}

// A small fixed λ: the L-curve's λ for the summed decay smooths each pixel's
// two-fold-apart lifetimes together, which is the λ rule's matter, not the wiring's.
TEST_F(ImageCommand, DistributionsOfEveryPixelFollowEachRegionsLifetime) {
    // The skip keeps a missing python3/numpy from showing up as a failure.
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    const fs::path out = folder_->path() / "pixels";
    // A single λ of 0.1 (n_lambda_test=1) and M=100 keep 192 per-pixel fits quick. -j 2 also runs
    // the per-pixel fitting on two threads.
    const test::CliOutcome run = test::run_cli(
        {"image", scan().string(), "--out-dir", out.string(), "--irf", irf_file().string(), "--distributions",
         "--set", "fit_method=poisson_mle", "--set", "M=100", "--set", "n_lambda_test=1", "--set",
         "lambda_start=0.1", "--set", "start_data=0", "--set",
         "background_stop_bin=15", "--set", "irf_background_stop_bin=15", "--set", "offset_irf=0", "--set",
         "include_rise_time=false", "--fit-threshold", "500", "-j", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Every one of the 16 × 12 = 192 pixels must pass the fit threshold of 500 and be fitted.
    EXPECT_NE(run.out.find(format("Pixel fits\t{} of {} pixels fitted", kWidth * kHeight, kWidth * kHeight)),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(fs::exists(out / "intensity_mean.ome.tif"));
    const auto members = test::read_npz(out / "pixel_maps.npz");
    ASSERT_TRUE(members.has_value());
    const auto mean = test::member(*members, "map_intensity_mean_ns")["value"];
    for (int region = 0; region < 2; ++region) {
        std::vector<double> values;
        for (std::size_t y = 0; y < kHeight; ++y)
            for (std::size_t x = region * kWidth / 2; x < (region + 1) * kWidth / 2; ++x)
                values.push_back(mean[y][x].get<double>());
        // This is a median, not a mean, so a few stray pixel fits cannot pull the check off. With
        // 96 values it takes element 48, the upper of the two middle ones.
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        // The tolerance is 5 %: ±0.04 ns for 0.8 ns and ±0.1 ns for 2.0 ns.
        EXPECT_NEAR(values[values.size() / 2], kTaus[region], 0.05 * kTaus[region]) << "region " << region;
    }
}

// Usage mistakes exit with 2. Requests that parse but cannot be carried out (a frame that does not
// exist, a window past 256 bins, a rectangle off the image, a file with no scan) exit with 1.
TEST_F(ImageCommand, BadRequestsFailWithAReason) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string reason;  // in the last line of standard error
    };
    // Every image case writes into "bad". The final check confirms that no case got as far as
    // writing a phasor archive there.
    const std::string image = scan().string(), out = (folder_->path() / "bad").string();
    const Case cases[] = {
        {{"image", image, "--out-dir", out, "--irf", irf_file().string(), "--irf-sigma", "0.1"}, 2, "take one of the three"},
        {{"image", image, "--out-dir", out, "--irf-sigma", "0.1"}, 2, "needs --irf-position"},
        {{"image", image, "--out-dir", out, "--reference", irf_file().string()}, 2, "go together"},
        {{"image", image, "--out-dir", out, "--frames", "2-1"}, 2, "--frames 2-1"},
        {{"image", image, "--out-dir", out, "--frames", "5"}, 1, "frame"},
        {{"image", image, "--out-dir", out, "--harmonic", "0"}, 2, "--harmonic"},
        {{"image", image, "--out-dir", out, "--background-bins", "300,310"}, 1, "background window"},
        {{"image", image, "--out-dir", image}, 2, "name the same file"},
        {{"image", image, "--out-dir", out, "--set", "M=50"}, 2, "need --distributions"},
        {{"image", image, "--out-dir", out, "--distributions", "--set", "M=abc"}, 2, "'M'"},
        {{"fit", image, "--region", "0,0,16,3"}, 1, "--region 0,0,16,3: the rectangle"},
        {{"fit", image, "--region", "0,0,3"}, 1, "four whole numbers"},
        {{"fit", image, "--region", "0,0,1,1", "--mask", "m.tif"}, 2, "take one of the two"},
        {{"fit", image, image, "--region", "0,0,1,1"}, 2, "not a batch"},
        {{"fit", irf_file().string(), "--region", "0,0,1,1"}, 1, "not a scanned image"},
    };
    for (const Case& c : cases) {
        const test::CliOutcome run = test::run_cli(c.args);
        // The command name and last argument are enough to tell which case failed.
        const std::string joined = c.args[0] + " " + c.args.back();
        EXPECT_EQ(run.status, c.status) << joined << "\n" << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << joined << "\n" << run.err;
    }
    EXPECT_FALSE(fs::exists(out + "/phasor.npz"));
}

}  // namespace
}  // namespace velorin
