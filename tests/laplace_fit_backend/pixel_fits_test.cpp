// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/pixel_fits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "common/errors.h"
#include "core/convolution_kernel.h"
#include "core/fit_statistics.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/npz_probe.h"
#include "support/image_fit_config.h"
#include "support/scratch_folder.h"
#include "support/simulated_image.h"

namespace velorin::backend {
namespace {

using test::image_fit_config;
using test::ImageScene;
using test::simulate_image;
using test::SimulatedImage;

Eigen::VectorXd pixel_decay(const ImageCube& cube, std::size_t px) {
    Eigen::VectorXd d(static_cast<Eigen::Index>(cube.bins()));
    cube.pixel_decay(0, px, std::span<double>(d.data(), cube.bins()));
    return d;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const double n = static_cast<double>(a.size());
    double ma = 0.0, mb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) ma += a[i] / n, mb += b[i] / n;
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// max_j |projected gradient_j| / scale_j of the penalised likelihood at α, on
// the dense kernel a single-decay fit uses, the scale being the sum of the
// magnitudes that make up component j.
double likelihood_gradient_ratio(const FitResult& fit, const Eigen::VectorXd& alpha, double lambda) {
    const core::RateGrid grid = core::make_rate_grid(fit.config.k_min, fit.config.k_max, fit.config.M);
    const Eigen::Map<const Eigen::VectorXd> irf(fit.active_irf.data(), static_cast<Eigen::Index>(fit.active_irf.size()));
    const Eigen::MatrixXd A = core::build_dense_kernel_matrix(irf, grid.k_values, fit.config.dt);
    const Eigen::MatrixXd D2 = core::second_derivative_matrix(alpha.size());
    const Eigen::VectorXd y =
        Eigen::Map<const Eigen::VectorXd>(fit.raw_counts.data(), static_cast<Eigen::Index>(fit.raw_counts.size()))
            .cwiseMax(0.0);
    const double s = fit.alpha_regularization_scale;
    const double c = 1.0 / static_cast<double>(y.size());
    const Eigen::VectorXd mu = (A * alpha).array() + std::max(fit.background, 0.0);
    const Eigen::VectorXd beta = alpha / s;
    const Eigen::VectorXd d2b = D2 * beta;
    const Eigen::VectorXd g = s * A.transpose() * (2.0 * c * (1.0 - y.array() / mu.array())).matrix() +
                              2.0 * lambda * lambda * D2.transpose() * d2b;
    const Eigen::VectorXd scale = s * A.transpose() * (2.0 * c * (1.0 + y.array() / mu.array())).matrix() +
                                  2.0 * lambda * lambda * D2.cwiseAbs().transpose() * d2b.cwiseAbs();
    double worst = 0.0;
    for (Eigen::Index j = 0; j < alpha.size(); ++j) {
        const double projected = beta(j) > 0.0 ? std::abs(g(j)) : std::max(-g(j), 0.0);
        worst = std::max(worst, projected / scale(j));
    }
    return worst;
}

const SimulatedImage& small_image() {
    static const SimulatedImage image = [] {
        ImageScene scene;
        scene.width = 16;
        scene.height = 15;
        return simulate_image(scene);
    }();
    return image;
}

// Each pixel's distribution is the one a single-decay fit of that pixel's
// counts gives with the global fit's offset, rise time and the pixel's λ: to
// 1e-9 for least squares, at the certified optimum for the likelihood. The
// pixel fit runs on the compressed kernel from the global distribution's
// start; the single fit on the dense kernel from its own.
TEST(PixelFits, EachPixelSolvesItsOwnSingleDecayProblem) {
    const SimulatedImage& image = small_image();
    for (const std::string method : {"poisson_wls", "unweighted_nnls", "poisson_mle"}) {
        SCOPED_TRACE(method);
        const FitConfig config = image_fit_config(image, method);
        PixelFitOptions options;
        options.keep_distributions = true;
        options.threads = 2;
        const PixelFitResult result = fit_pixels(image.cube, 0, CountView(image.irf), config, options, "scene");
        ASSERT_EQ(result.maps.fitted_pixels, static_cast<std::int64_t>(image.cube.pixels()));
        EXPECT_EQ(result.maps.short_of_optimum, 0);

        const core::PixelProblem problem(
            pixel_fit_setup(config, result.global, result.populations, result.reference_photons, options));
        core::PixelSolver solver(problem);
        const auto m = static_cast<std::size_t>(result.maps.rates);
        for (const std::size_t px : {std::size_t{0}, std::size_t{37}, std::size_t{100}, std::size_t{161}, std::size_t{239}}) {
            SCOPED_TRACE(px);
            const Eigen::VectorXd decay = pixel_decay(image.cube, px);
            const core::PixelSolution own = solver.solve(decay);
            // The maps hold this solution.
            for (std::size_t j = 0; j < m; ++j)
                ASSERT_EQ(result.maps.distributions[px * m + j], static_cast<float>(own.alpha(static_cast<Eigen::Index>(j))));
            EXPECT_EQ(result.maps.lambda[px], own.lambda);

            const std::vector<double> counts(decay.data(), decay.data() + decay.size());
            const FitResult single = run_fit(CountView(counts), CountView(image.irf),
                                             pixel_fit_config(config, result.global, own.lambda), "pixel");
            const Eigen::Map<const Eigen::VectorXd> reference(single.alpha.data(), static_cast<Eigen::Index>(single.alpha.size()));
            EXPECT_EQ(own.background, single.background);
            EXPECT_EQ(own.alpha_scale, single.alpha_regularization_scale);
            if (method == "poisson_mle") {
                EXPECT_LE(likelihood_gradient_ratio(single, own.alpha, own.lambda), 1e-9);
                EXPECT_LE(likelihood_gradient_ratio(single, reference, own.lambda), 1e-9);
                EXPECT_LE((own.alpha - reference).norm(), 1e-5 * reference.norm());
            } else {
                EXPECT_LE((own.alpha - reference).norm(), 1e-9 * reference.norm());
            }
        }
    }
}

// The scene's truth at 1 000 photons per pixel (80 MHz, 133 bins, Poisson
// likelihood with the L-curve's λ).
TEST(PixelFits, MapsFollowTheSimulatedTruth) {
    const SimulatedImage image = simulate_image(ImageScene{});
    PixelFitOptions options;
    options.threads = 2;
    const PixelFitResult result =
        fit_pixels(image.cube, 0, CountView(image.irf), image_fit_config(image, "poisson_mle"), options, "scene");
    const core::PixelMaps& maps = result.maps;
    ASSERT_EQ(maps.fitted_pixels, static_cast<std::int64_t>(image.cube.pixels()));

    std::vector<double> errors;
    std::vector<double> short_region, long_region;  // the 1.0 and 3.0 ns halves of the top band
    for (std::size_t px = 0; px < image.band.size(); ++px) {
        const double ratio = maps.intensity_mean_ns[px] / image.truth_mean_ns[px];
        errors.push_back(std::abs(ratio - 1.0));
        if (image.band[px] != 0) continue;
        (2 * (px % image.cube.width()) < image.cube.width() ? short_region : long_region).push_back(ratio);
    }
    // One pixel's photon count alone spreads a single lifetime's estimate by
    // 1/√1000 = 3.2 %, so no estimator holds 5 % over 95 % of such pixels; the
    // mixtures of the gradient band spread more. What the maps reach (median
    // 4.9 %, 95th percentile 18 %):
    EXPECT_LE(percentile(errors, 0.5), 0.055);
    EXPECT_LE(percentile(errors, 0.95), 0.20);
    // Averaged over a region the noise goes and the bias shows: within 3 % at
    // 1.0 ns, and 3.5 % short at 3.0 ns, whose tail folded into the next period
    // lies in the pre-rise background window; the background taken from there
    // is too large for the rest of the period (the kernel knows no periodic
    // excitation).
    const auto mean_of = [](const std::vector<double>& v) {
        double sum = 0.0;
        for (double x : v) sum += x;
        return sum / static_cast<double>(v.size());
    };
    EXPECT_NEAR(mean_of(short_region), 1.0, 0.03);
    EXPECT_NEAR(mean_of(long_region), 0.965, 0.01);

    // The 0.5 ns fraction follows the gradient, in the population nearest 0.5 ns.
    std::size_t fast = 0;
    const auto& pops = result.populations.populations;
    ASSERT_GE(pops.size(), 2u);
    for (std::size_t r = 0; r < pops.size(); ++r)
        if (std::abs(std::log(pops[r].tau_peak_ns / 0.5)) < std::abs(std::log(pops[fast].tau_peak_ns / 0.5))) fast = r;
    std::vector<double> got, truth;
    for (std::size_t px = 0; px < image.band.size(); ++px) {
        if (image.band[px] != 1) continue;
        got.push_back(maps.region_fractions[fast][px]);
        truth.push_back(image.truth_fast_fraction[px]);
    }
    EXPECT_GE(correlation(got, truth), 0.95);
}

TEST(PixelFits, ThresholdRegionAndChannelRules) {
    const SimulatedImage& image = small_image();
    const FitConfig config = image_fit_config(image, "poisson_wls");
    PixelFitOptions options;
    options.photon_threshold = 1e9;  // no pixel has that many
    options.threads = 1;
    // The global fit of two pixels only: its λ and populations, every pixel skipped.
    options.global_region.assign(image.cube.pixels(), 0);
    options.global_region[3] = options.global_region[200] = 1;
    const PixelFitResult result = fit_pixels(image.cube, 0, CountView(image.irf), config, options, "scene");
    const Eigen::VectorXd a = pixel_decay(image.cube, 3), b = pixel_decay(image.cube, 200);
    double two_pixels = 0.0;
    for (Eigen::Index i = 0; i < a.size(); ++i) two_pixels += a(i) + b(i);
    EXPECT_EQ(result.reference_photons, two_pixels);
    EXPECT_EQ(result.maps.fitted_pixels, 0);
    EXPECT_TRUE(std::all_of(result.maps.intensity_mean_ns.begin(), result.maps.intensity_mean_ns.end(),
                            [](double v) { return std::isnan(v); }));
    EXPECT_FALSE(std::isnan(result.maps.photons[3]));

    EXPECT_THROW(fit_pixels(image.cube, 1, CountView(image.irf), config, {}, "scene"), InvalidValueError);
    PixelFitOptions wrong_region;
    wrong_region.global_region.assign(7, 1);
    EXPECT_THROW(fit_pixels(image.cube, 0, CountView(image.irf), config, wrong_region, "scene"), InvalidValueError);
    PixelFitOptions empty_region;
    empty_region.global_region.assign(image.cube.pixels(), 0);
    EXPECT_THROW(fit_pixels(image.cube, 0, CountView(image.irf), config, empty_region, "scene"), InvalidValueError);
}

TEST(PixelFits, ArchiveHoldsMapsGlobalFitAndDistributions) {
    if (!test::numpy_available()) GTEST_SKIP() << "numpy is not available to read the archive";
    const SimulatedImage& image = small_image();
    PixelFitOptions options;
    options.keep_distributions = true;
    const PixelFitResult result =
        fit_pixels(image.cube, 0, CountView(image.irf), image_fit_config(image, "poisson_wls"), options, "scene");
    const test::ScratchFolder folder;
    const auto written = save_pixel_maps_npz(result, folder.path() / "maps");
    EXPECT_EQ(written.filename(), "maps.npz");
    const auto members = test::read_npz(written);
    ASSERT_TRUE(members.has_value());
    const auto shape = [&](const std::string& key) { return test::member(*members, key).at("shape"); };
    const nlohmann::json plane = {image.cube.height(), image.cube.width()};
    EXPECT_EQ(shape("map_intensity_mean_ns"), plane);
    EXPECT_EQ(test::member(*members, "map_intensity_mean_ns").at("descr"), "<f4");
    EXPECT_EQ(shape("map_population_fraction"),
              (nlohmann::json{result.populations.populations.size(), image.cube.height(), image.cube.width()}));
    EXPECT_EQ(shape("pixel_alpha"), (nlohmann::json{image.cube.height(), image.cube.width(), result.maps.rates}));
    EXPECT_EQ(test::member(*members, "global_lambda_used").at("value"), result.global.lambda_used);
    EXPECT_EQ(test::member(*members, "pixels_fitted").at("value"), result.maps.fitted_pixels);
}

}  // namespace
}  // namespace velorin::backend
