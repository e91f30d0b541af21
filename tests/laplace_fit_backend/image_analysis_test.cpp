// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/image_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"
#include "laplace_fit_backend/decay_settings.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/image_outputs.h"
#include "support/flim_scans.h"
#include "support/scratch_folder.h"
#include "support/small_fit.h"

namespace fs = std::filesystem;

namespace velorin::backend {
namespace {

// The text's spaces are ignored and both corners are inclusive: x from 1 to 3 and y from 2 to 4
// give 3 × 3 = 9 pixels in the 8 × 6 image, and the name reprints the corners without spaces.
TEST(ImageAnalysis, RectangleTextNamesItsPixels) {
    const ImageRegion r = rectangle_region(" 1, 2 ,3,4", 8, 6);
    EXPECT_EQ(r.name, "rectangle 1,2,3,4 (9 pixels)");
    EXPECT_EQ(r.mask.count(), 9u);
    // The mask is row-major, y * width + x: corner (1,2) is index 17, corner (3,4) is index 35,
    // and (3,5) just below the rectangle must be outside.
    EXPECT_TRUE(r.mask.inside[2 * 8 + 1]);
    EXPECT_TRUE(r.mask.inside[4 * 8 + 3]);
    EXPECT_FALSE(r.mask.inside[5 * 8 + 3]);
    // Each is refused: three or five numbers, non-numbers, a negative corner, a corner at the
    // width (x 8) or height (y 6), x running backwards, empty text and an empty field.
    const char* bad[] = {"1,2,3", "1,2,3,4,5", "a,b,c,d", "-1,0,2,2", "0,0,8,0", "0,0,1,6", "3,0,1,1", "", "1,,2,3"};
    for (const char* text : bad) {
        try {
            rectangle_region(text, 8, 6);
            ADD_FAILURE() << text << " was accepted";
        } catch (const InvalidValueError& e) {
            // rfind at position 0 checks that the message starts with the option's name, so the
            // user learns which argument was wrong.
            EXPECT_EQ(std::string(e.what()).rfind("--region ", 0), 0u) << e.what();
        }
    }
}

TEST(ImageAnalysis, MaskMustMatchTheImageAndSelectSomething) {
    test::ScratchFolder folder;
    std::vector<double> values(6 * 4, 0.0);
    // Indices 5 and 6 of a 6-wide image are pixels (5,0) and (0,1): two nonzero values, so the
    // mask must hold two pixels.
    values[5] = values[6] = 1.0;
    write_float_tiff(folder.path() / "m.tif", 6, 4, values, "mask");
    const ImageRegion r = mask_region(folder.path() / "m.tif", 6, 4);
    EXPECT_EQ(r.mask.count(), 2u);
    EXPECT_NE(r.name.find("(2 pixels)"), std::string::npos);
    // The same 24 pixels with width and height swapped are still refused: the mask must match the
    // image's shape, not only its size.
    EXPECT_THROW(mask_region(folder.path() / "m.tif", 4, 6), InvalidValueError);
    write_float_tiff(folder.path() / "empty.tif", 6, 4, std::vector<double>(24, 0.0), "mask");
    // An all-zero mask selects no pixel and is refused instead of yielding an empty region.
    EXPECT_THROW(mask_region(folder.path() / "empty.tif", 6, 4), InvalidValueError);
}

// The region's decay is a record like any loaded one: the fit takes it
// unchanged and finds the region's lifetime.
TEST(ImageAnalysis, RegionDecayFitsToTheRegionsLifetime) {
    const std::size_t width = 12, height = 8;
    const double taus[] = {0.6, 1.5};
    const test::Scan scan = test::make_scan(width, height, test::halves(width, height), {taus[0], taus[1]}, 1000.0);
    // Columns 6 to 11 are the right six of twelve, and the test expects this region to show only
    // the second lifetime, 1.5 ns.
    const ImageRegion right = rectangle_region("6,0,11,7", width, height);
    const double period_ns = test::kScanPeriodNs;
    const histogram_file_io::LoadedCurve curve =
        region_curve(scan.cube, 0, test::kScanBinNs, right, "/data/scan.ptu", 3, period_ns);
    EXPECT_EQ(curve.counts.size(), test::kScanPeriodBins);
    EXPECT_EQ(curve.excitation_period_ns, period_ns);  // --auto may put the laser's period in the model
    EXPECT_EQ(curve.bin_width_ns, test::kScanBinNs);
    EXPECT_EQ(curve.channel, 3);
    EXPECT_EQ(curve.source_format, "PTU image region");

    FitConfig config = test::small_fit_config("poisson_mle");
    config.start_data = 0;
    adopt_decay_settings(config, curve);  // dt and the window, as for any loaded decay
    config.background_stop_bin = 30;  // before the response at 2.5 ns (bin 51)
    config.irf_background_stop_bin = 30;
    config.k_min = 0.05;
    config.k_max = 50.0;
    // The scan's own response is the IRF, so the fit models the same response the scan was built
    // with.
    const FitResult result = run_fit(curve.counts, CountView(scan.irf), config, curve.path);
    double mean = 0.0, total = 0.0;
    // Photon-fraction-weighted mean lifetime, Σ fᵢτᵢ / Σ fᵢ, which must lie within 5 % of 1.5 ns,
    // that is within ±0.075 ns.
    for (std::size_t i = 0; i < result.tau_ns.size(); ++i) {
        mean += result.photon_fractions[i] * result.tau_ns[i];
        total += result.photon_fractions[i];
    }
    EXPECT_NEAR(mean / total, taus[1], 0.05 * taus[1]);

    // A region without photons is refused by name.
    ImageCube empty(4, 4, 8, 1);
    // The new cube has no counts, so the 2 × 2 region sums to zero photons.
    EXPECT_THROW(region_curve(empty, 0, 0.1, rectangle_region("0,0,1,1", 4, 4), "/x.ptu"), InvalidValueError);
}

TEST(ImageAnalysis, CalibrationSourcesAgreeOnTheTruePoint) {
    const double tau = 2.0;
    const test::PeriodicRecord sample = test::periodic_record({tau}, {1.0}, 3.0);
    const test::PeriodicRecord reference = test::periodic_record({0.7}, {1.0}, 3.0);
    const core::PhasorAxis axis{test::kScanBinNs, test::kScanPeriodNs, 2};
    const double omega = core::angular_frequency(axis);
    // The sample's uncalibrated phasor at the second harmonic; each calibration below is
    // multiplied onto it to correct for the response.
    const core::Phasor measured = core::decay_phasor(sample.decay, axis).phasor;

    PhasorCalibrationSource response;
    response.kind = PhasorCalibrationSource::Kind::response;
    response.counts = sample.irf;
    response.bin_width_ns = test::kScanBinNs;
    // A copy keeps the bin width; only the kind and the counts change, and the reference's known
    // lifetime is added.
    PhasorCalibrationSource by_reference = response;
    by_reference.kind = PhasorCalibrationSource::Kind::reference;
    by_reference.counts = reference.decay;
    by_reference.reference_lifetime_ns = 0.7;
    // The simulator's response is a Gaussian of FWHM 0.15 ns at 3 ns plus a weak
    // tail, so the Gaussian model is close but not exact.
    PhasorCalibrationSource gaussian;
    gaussian.kind = PhasorCalibrationSource::Kind::gaussian;
    // 2.35482… is 2√(2 ln 2), a Gaussian's FWHM over its standard deviation: 0.15 ns FWHM gives σ
    // ≈ 0.0637 ns.
    gaussian.sigma_ns = 0.15 / 2.3548200450309493;
    gaussian.centre_ns = 3.0;

    // A single exponential lies on the universal semicircle at g = 1/(1+x²), s = x/(1+x²) with x =
    // ωτ.
    const double x = omega * tau;
    // Both measured sources must agree to 2e-5; the Gaussian model only to 0.03, because it leaves
    // out the response's tail.
    for (const auto& [source, tolerance] : {std::pair{response, 2e-5}, {by_reference, 2e-5}, {gaussian, 0.03}}) {
        const core::Phasor p = core::multiply(measured, phasor_calibration(source, test::kScanPeriodNs, 2));
        EXPECT_NEAR(p.g, 1 / (1 + x * x), tolerance);
        EXPECT_NEAR(p.s, x / (1 + x * x), tolerance);
    }
    // A default source gives the identity phasor (1, 0), which leaves a measured phasor unchanged.
    const core::Phasor none = phasor_calibration({}, test::kScanPeriodNs, 1);
    EXPECT_EQ(none.g, 1.0);
    EXPECT_EQ(none.s, 0.0);
    response.counts.assign(test::kScanPeriodBins, 0.0);
    // An all-zero response has no phasor to correct by and is refused.
    EXPECT_THROW(phasor_calibration(response, test::kScanPeriodNs, 1), InvalidValueError);
}

}  // namespace
}  // namespace velorin::backend
