// SPDX-License-Identifier: MIT
#include "core/pixel_fits.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "core/data_preparation.h"
#include "support/simulated_image.h"

namespace velorin::core {
namespace {

using test::ImageScene;
using test::simulate_image;
using test::SimulatedImage;

// A 24 × 24 scene (several tasks' worth of pixels) at 400 photons a pixel;
// the threshold of 380 leaves about one pixel in six as a NaN hole.
const SimulatedImage& scene_image() {
    // The scene is simulated once, on the first call, in a function-local static, so every test
    // and every thread count works on the same cube; C++ runs that initialisation only once even
    // when several threads call at the same time.
    static const SimulatedImage image = [] {
        ImageScene scene;
        scene.width = 24;
        scene.height = 24;
        scene.photons = 400.0;
        return simulate_image(scene);
    }();
    return image;
}

// The fit window is the whole record, so stop_data is the cube's bin count and maxtime is that
// count times dt; the decay and the IRF both take their background from bins 0 up to stop bin 8.
PixelFitSetup scene_setup(FitMethod method) {
    const SimulatedImage& image = scene_image();
    PixelFitSetup setup;
    CoreSettings& p = setup.settings;
    p.fit_method = method;
    p.dt = image.dt;
    p.start_data = 0;
    p.stop_data = static_cast<std::int64_t>(image.cube.bins());
    p.maxtime = static_cast<double>(p.stop_data) * p.dt;
    p.background_start_bin = 0;
    p.background_stop_bin = 8;
    p.irf_background_start_bin = 0;
    p.irf_background_stop_bin = 8;
    p.k_min = 0.1;
    p.k_max = 20.0;
    p.M = 60;
    const Eigen::Map<const Eigen::VectorXd> irf(image.irf.data(), static_cast<Eigen::Index>(image.irf.size()));
    setup.active_irf = prepare_irf(p, irf, 0.0);
    setup.lambda = 2.0;
    // The reference is 400 photons a pixel times the 576 pixels of the 24 × 24 scene, which is
    // 230400.
    setup.reference_photons = 400.0 * 576.0;
    setup.start = Eigen::VectorXd::Zero(p.M);
    // The starting distribution is 1 on the 25 grid points from 20 through 44 and 0 on the other
    // 35 of the 60.
    setup.start.segment(20, 25).setConstant(1.0);
    // Region bounds are inclusive grid indices, so {30, 59} ends on the last of the 60 points, and
    // region 0 is checked further down against photons.head(30).
    setup.regions = {{0, 29}, {30, 59}};
    // Pixels whose decay sums to less than 380 photons are not fitted and are left as NaN in every
    // map.
    setup.photon_threshold = 380.0;
    // Keeping the distributions fills maps.distributions with 60 floats a pixel, laid out pixel by
    // pixel.
    setup.keep_distributions = true;
    return setup;
}

// The bitwise comparison lets NaN holes match when they sit in the same places, which == never
// allows, and it fails on any difference down to the last bit.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(PixelLambda, KeepsThePenaltysWeightAgainstThePixelsNoise) {
    struct Case {
        FitMethod method;
        bool normalised;
        double factor;  // at 4 times the reference photons
    };
    // Each factor applies to a pixel with four times the reference photons (1000 against 250).
    // With lambda 3.0, normalised Poisson methods return 3.0 and normalised NNLS returns 6.0,
    // twice as much. Without normalisation the Poisson methods return 0.75, a quarter, and NNLS
    // returns 1.5, a half.
    const Case cases[] = {
        {FitMethod::poisson_wls, true, 1.0},      {FitMethod::poisson_mle, true, 1.0},
        {FitMethod::unweighted_nnls, true, 2.0},  {FitMethod::poisson_wls, false, 0.25},
        {FitMethod::poisson_mle, false, 0.25},    {FitMethod::unweighted_nnls, false, 0.5},
    };
    for (const Case& c : cases) {
        CoreSettings p;
        p.fit_method = c.method;
        p.regularize_normalized_alpha = c.normalised;
        EXPECT_DOUBLE_EQ(pixel_lambda(p, 3.0, 250.0, 1000.0), 3.0 * c.factor);
    }
    // A zero, negative or NaN photon count is refused in either of the two count arguments.
    for (const double bad : {0.0, -1.0, std::nan("")}) {
        EXPECT_THROW(pixel_lambda(CoreSettings{}, 1.0, 100.0, bad), InvalidValueError);
        EXPECT_THROW(pixel_lambda(CoreSettings{}, 1.0, bad, 100.0), InvalidValueError);
    }
}

TEST(PixelProblem, RefusesASetupWhoseSizesDisagree) {
    // Each case breaks one field of an otherwise valid setup. For example, region {50, 60} reaches
    // index 60 on a 60-point grid, and {9, 8} ends before it starts.
    const std::vector<std::pair<std::string, std::function<void(PixelFitSetup&)>>> cases = {
        {"IRF length", [](PixelFitSetup& s) { s.active_irf.conservativeResize(s.active_irf.size() - 1); }},
        {"start length", [](PixelFitSetup& s) { s.start = Eigen::VectorXd::Ones(3); }},
        {"region past the grid", [](PixelFitSetup& s) { s.regions.push_back({50, 60}); }},
        {"region reversed", [](PixelFitSetup& s) { s.regions.push_back({9, 8}); }},
        {"mean mask length", [](PixelFitSetup& s) { s.in_mean.assign(5, 1); }},
        {"no reference photons", [](PixelFitSetup& s) { s.reference_photons = 0.0; }},
    };
    for (const auto& [name, spoil] : cases) {
        SCOPED_TRACE(name);
        PixelFitSetup setup = scene_setup(FitMethod::poisson_wls);
        spoil(setup);
        EXPECT_THROW(PixelProblem{std::move(setup)}, InvalidValueError);
    }
}

// Work is spread over tasks that any thread may take; the maps must not notice.
TEST(PixelFitMaps, SameBitsForOneTwoAndThreeThreads) {
    for (const FitMethod method : {FitMethod::poisson_wls, FitMethod::unweighted_nnls, FitMethod::poisson_mle}) {
        SCOPED_TRACE(static_cast<int>(method));
        // A single-threaded run is the reference that the two- and three-thread runs must
        // reproduce bit for bit.
        const PixelProblem problem(scene_setup(method));
        const PixelMaps one = fit_pixel_maps(scene_image().cube, 0, problem, 1);
        ASSERT_GT(one.fitted_pixels, 0);
        // This requirement makes sure the NaN pattern of the skipped pixels is part of the
        // comparison.
        ASSERT_GT(one.skipped_pixels, 0);  // NaN holes are part of what must match
        for (const unsigned threads : {2u, 3u}) {
            const PixelMaps many = fit_pixel_maps(scene_image().cube, 0, problem, threads);
            EXPECT_TRUE(same_bits(one.photons, many.photons));
            EXPECT_TRUE(same_bits(one.intensity_mean_ns, many.intensity_mean_ns));
            EXPECT_TRUE(same_bits(one.amplitude_mean_ns, many.amplitude_mean_ns));
            EXPECT_TRUE(same_bits(one.deviance_per_bin, many.deviance_per_bin));
            EXPECT_TRUE(same_bits(one.lambda, many.lambda));
            // The region fractions are compared region by region, and the float distributions are
            // compared bitwise over the whole array.
            for (std::size_t r = 0; r < one.region_fractions.size(); ++r)
                EXPECT_TRUE(same_bits(one.region_fractions[r], many.region_fractions[r]));
            EXPECT_EQ(std::memcmp(one.distributions.data(), many.distributions.data(),
                                  one.distributions.size() * sizeof(float)),
                      0);
        }
    }
}

TEST(PixelFitMaps, ThresholdLeavesNaNAndTheMapsAgreeWithTheSolver) {
    const SimulatedImage& image = scene_image();
    const PixelProblem problem(scene_setup(FitMethod::poisson_mle));
    const PixelMaps maps = fit_pixel_maps(image.cube, 0, problem, 2);
    PixelSolver solver(problem);
    const Eigen::VectorXd& tau = problem.tau_values();
    Eigen::VectorXd decay(static_cast<Eigen::Index>(image.cube.bins()));
    std::int64_t below = 0;
    // Each pixel's decay is read back, and its plain sum must equal the photons map exactly.
    for (std::size_t px = 0; px < image.cube.pixels(); ++px) {
        image.cube.pixel_decay(0, px, std::span<double>(decay.data(), image.cube.bins()));
        EXPECT_EQ(maps.photons[px], decay.sum());
        // A pixel below the threshold must be NaN in the mean, the second region fraction, the
        // deviance and the first grid point of its distribution, found at px * 60.
        if (decay.sum() < 380.0) {
            ++below;
            EXPECT_TRUE(std::isnan(maps.intensity_mean_ns[px]) && std::isnan(maps.region_fractions[1][px]) &&
                        std::isnan(maps.deviance_per_bin[px]));
            EXPECT_TRUE(std::isnan(maps.distributions[px * 60]));
            continue;
        }
        // Only pixels 0, 41, 82 and so on up to 574 are re-solved here, and only those above the
        // threshold.
        if (px % 41 != 0) continue;  // a sample of the fitted pixels, checked by hand
        const PixelSolution s = solver.solve(decay);
        // Photons per grid point are tau times the amplitude. Take amplitude 1 at tau 2 and tau 4:
        // the photons are 2 and 4, the intensity mean is (4 + 16) / 6 ≈ 3.33, and the amplitude
        // mean is 6 / 2 = 3.
        const Eigen::VectorXd photons = tau.cwiseProduct(s.alpha);
        EXPECT_NEAR(maps.intensity_mean_ns[px], photons.dot(tau) / photons.sum(), 1e-12);
        EXPECT_NEAR(maps.amplitude_mean_ns[px], photons.sum() / s.alpha.sum(), 1e-12);
        EXPECT_NEAR(maps.region_fractions[0][px] + maps.region_fractions[1][px], 1.0, 1e-12);
        EXPECT_NEAR(maps.region_fractions[0][px], photons.head(30).sum() / photons.sum(), 1e-12);
        EXPECT_EQ(maps.deviance_per_bin[px], s.deviance_per_bin);
    }
    // Every pixel counted below the threshold must also be reported as skipped.
    EXPECT_EQ(maps.skipped_pixels, below);
    EXPECT_GT(below, 0);
}

TEST(PixelFitMaps, ProgressOnTheCallingThreadAndCancellation) {
    const PixelProblem problem(scene_setup(FitMethod::poisson_wls));
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::int64_t> steps;
    bool elsewhere = false;
    RunControl control;
    // The callback records each step and notes whether it ever ran on a thread other than the
    // caller.
    control.progress = [&](const Progress& p) {
        EXPECT_EQ(std::string(p.stage), "pixels");
        EXPECT_EQ(p.total, 576);
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        steps.push_back(p.step);
    };
    std::vector<std::string> log;
    control.log = [&](std::string_view line) { log.emplace_back(line); };
    fit_pixel_maps(scene_image().cube, 0, problem, 2, control);
    EXPECT_FALSE(elsewhere);
    ASSERT_GE(steps.size(), 2u);
    // The steps must rise strictly and end at 576, the pixel count.
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
    EXPECT_EQ(std::adjacent_find(steps.begin(), steps.end()), steps.end());  // each count once
    EXPECT_EQ(steps.back(), 576);  // the end is reported whichever thread ran the last task
    // The whole run logs exactly one summary line.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("of 576 pixels fitted"), std::string::npos);

    // A token already requested before the run starts makes the run throw CancelledError.
    CancellationToken token;
    token.request();
    RunControl cancelled;
    cancelled.cancel = &token;
    EXPECT_THROW(fit_pixel_maps(scene_image().cube, 0, problem, 2, cancelled), CancelledError);
    // A request in the middle stops the run too.
    token.reset();
    RunControl midway;
    midway.cancel = &token;
    // The token is requested from the first progress report with a step above 0, after some pixels
    // are done.
    midway.progress = [&](const Progress& p) {
        if (p.step > 0) token.request();
    };
    EXPECT_THROW(fit_pixel_maps(scene_image().cube, 0, problem, 2, midway), CancelledError);

    // Passing 1 instead of 0 as the second argument is refused with InvalidValueError.
    EXPECT_THROW(fit_pixel_maps(scene_image().cube, 1, problem, 1), InvalidValueError);
}

}  // namespace
}  // namespace velorin::core
