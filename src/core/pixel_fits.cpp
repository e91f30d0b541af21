// SPDX-License-Identifier: MIT
#include "core/pixel_fits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/errors.h"
#include "common/format.h"
#include "common/parallel.h"
#include "core/amplitude_solvers.h"
#include "core/analysis.h"
#include "core/data_preparation.h"
#include "core/exponential_basis.h"
#include "core/fit_statistics.h"
#include "core/low_rank_kernel.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"

namespace velorin::core {

namespace {

// NaN is the fill for every map entry that is never written: skipped pixels, and means or
// fractions whose sum is not positive.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Pixels per task: enough that building a task's kernel is negligible, few
// enough that two threads stay evenly loaded to the end.
constexpr std::int64_t kPixelsPerTask = 128;

}  // namespace

double pixel_lambda(const CoreSettings& settings, double lambda, double reference_photons, double photons) {
    // The conditions are negated so that NaN counts are rejected along with zero and negative
    // ones.
    if (!(photons > 0.0) || !(reference_photons > 0.0)) {
        throw InvalidValueError(
            format("A pixel's λ needs positive photon counts (pixel {}, reference {}).", photons, reference_photons));
    }
    const bool unweighted = settings.fit_method == FitMethod::unweighted_nnls;
    // Unweighted starts at 1/2 and weighted methods start at 0. Dropping the normalised penalty
    // subtracts 1. That gives 1/2, −1/2, 0 and −1 for the four cases.
    double exponent = unweighted ? 0.5 : 0.0;
    if (!settings.regularize_normalized_alpha) exponent -= 1.0;
    // A weighted method with the normalised penalty lands here, and every pixel gets the global λ
    // unchanged.
    if (exponent == 0.0) return lambda;
    // With the unnormalised penalty and a weighted method (e = −1), a pixel with 1 000 photons
    // against a reference of 100 000 gets λ·(0.01)⁻¹ = 100λ.
    return lambda * std::pow(photons / reference_photons, exponent);
}

PixelProblem::PixelProblem(PixelFitSetup setup) : setup_(std::move(setup)) {
    const CoreSettings& p = setup_.settings;
    const Eigen::Index n = static_cast<Eigen::Index>(p.stop_data - p.start_data);
    // n < 1 also rejects an empty or reversed fit window before any basis is built for it.
    if (setup_.active_irf.size() != n || n < 1) {
        throw InvalidValueError(
            format("The pixel fits' IRF has {} values for a fit window of {} bins.", setup_.active_irf.size(), n));
    }
    const RateGrid grid = make_rate_grid(p.k_min, p.k_max, p.M);
    const Eigen::Index m = grid.k_values.size();
    if (setup_.start.size() != m) {
        throw InvalidValueError(format("The pixel fits' start has {} amplitudes for {} rates.", setup_.start.size(), m));
    }
    for (const GridRegion& region : setup_.regions) {
        // Bounds are checked here, so fit_pixel_maps can later sum tau and alpha over a region
        // without range checks.
        if (region.first < 0 || region.first > region.last || region.last >= m) {
            throw InvalidValueError(
                format("A population region [{}, {}] lies outside the grid of {} rates.", region.first, region.last, m));
        }
    }
    // An empty mask means every rate counts, so only a non-empty mask must match M.
    if (!setup_.in_mean.empty() && static_cast<Eigen::Index>(setup_.in_mean.size()) != m) {
        throw InvalidValueError(format("The mean lifetimes' mask has {} flags for {} rates.", setup_.in_mean.size(), m));
    }
    if (!(setup_.reference_photons > 0.0)) {
        throw InvalidValueError(format("The global decay's photon count must be positive, not {}.",
                                       setup_.reference_photons));
    }
    // Both solvers receive the start, directly or rescaled, so clipping it here keeps every start
    // they see non-negative.
    setup_.start = setup_.start.cwiseMax(0.0);
    k_values_ = grid.k_values;
    tau_ = grid.tau_values;
    d2_ = second_derivative_matrix(m);
    basis_ = exponential_basis(n, p.dt, k_values_);
    // This kernel is only used to extract the skeleton columns B once. Each PixelSolver builds its
    // own kernel on the same shared basis.
    skeleton_ = LowRankKernel(setup_.active_irf, basis_, p.dt, {}, p.kernel_bins).skeleton_columns();
}

PixelProblem::~PixelProblem() = default;

Eigen::Index PixelProblem::rank() const { return basis_->rank(); }

// Every solver gets a separate LowRankKernel over the problem's shared basis, so no kernel state
// is shared across threads.
PixelSolver::PixelSolver(const PixelProblem& problem)
    : problem_(problem),
      kernel_(std::make_unique<LowRankKernel>(problem.setup_.active_irf, problem.basis_, problem.setup_.settings.dt,
                                              PeriodicExcitation{}, problem.setup_.settings.kernel_bins)) {}

PixelSolver::~PixelSolver() = default;

PixelSolution PixelSolver::solve(const Eigen::Ref<const Eigen::VectorXd>& decay_raw, const RunControl* control) {
    const PixelFitSetup& setup = problem_.setup_;
    const CoreSettings& p = setup.settings;
    // Only the length is checked here. Data preparation reads the fit and background windows out
    // of the whole raw decay.
    if (decay_raw.size() < p.stop_data) {
        throw InvalidValueError(
            format("A pixel's decay has {} bins; the fit window ends at bin {}.", decay_raw.size(), p.stop_data));
    }
    const PreparedDecay prepared = prepare_data_quietly(p, decay_raw);

    PixelSolution out;
    out.photons = prepared.raw_counts.sum();
    out.background = prepared.background;
    out.alpha_scale = alpha_regularization_scale(prepared.signal_counts);
    // λ comes from this pixel's own photon sum, so pixel_lambda throws for a pixel with no counts.
    // fit_pixel_maps skips such pixels before calling solve.
    out.lambda = pixel_lambda(p, setup.lambda, setup.reference_photons, out.photons);

    if (p.fit_method == FitMethod::poisson_mle) {
        // The global distribution at this pixel's photons: the same start for
        // every pixel, close to most of them.
        const Eigen::VectorXd start = setup.start * (out.photons / setup.reference_photons);
        const PoissonMleSolution solution =
            solve_poisson_mle(p, *kernel_, prepared.raw_counts, prepared.background, problem_.d2_, out.lambda,
                              out.alpha_scale, &start, nullptr, control);
        out.alpha = solution.alpha;
        out.converged = solution.outcome.success;
        out.gradient_ratio = solution.outcome.gradient_ratio;
    } else {
        // The reduction of the r skeleton columns, mapped to the M rates: the
        // kernel's own compute_reduction, on the columns built once.
        const bool weighted = p.fit_method == FitMethod::poisson_wls;
        // Only poisson_wls passes weights. Every other non-likelihood method, unweighted_nnls
        // among them, reduces the columns without weights.
        LeastSquaresReduction reduced = internal::reduce_columns(
            problem_.skeleton_, prepared.signal_counts, weighted ? &prepared.poisson_weights : nullptr);
        // Right-multiplying by the interpolation matrix maps the r-column reduction onto the M
        // rates. eval() is needed because r appears on both sides.
        reduced.r = (reduced.r * kernel_->interpolation()).eval();
        out.alpha = solve_nnls(p, reduced, problem_.d2_, out.lambda, out.alpha_scale, &setup.start, control);
    }
    internal::check_amplitude_sign(out.alpha);

    // The deviance uses the kernel's full forward model A·α plus the pixel's background, floored
    // as in the likelihood.
    const Eigen::VectorXd mu = poisson_mean_from_signal(kernel_->apply(out.alpha), out.background, p.poisson_mu_floor);
    // Dividing by max(size, 1) guards against a zero bin count. The constructor already requires
    // at least one bin.
    out.deviance_per_bin = poisson_deviance(prepared.raw_counts, mu, p.poisson_mu_floor) /
                           static_cast<double>(std::max<Eigen::Index>(mu.size(), 1));
    return out;
}

PixelMaps fit_pixel_maps(const ImageCube& cube, std::size_t channel, const PixelProblem& problem, unsigned threads,
                         const RunControl& control) {
    const PixelFitSetup& setup = problem.setup();
    if (channel >= cube.channels()) {
        throw InvalidValueError(format("Channel {} is not in an image of {} channels.", channel, cube.channels()));
    }
    if (static_cast<std::int64_t>(cube.bins()) < setup.settings.stop_data) {
        throw InvalidValueError(format("The image's decays have {} bins; the fit window ends at bin {}.", cube.bins(),
                                       setup.settings.stop_data));
    }
    const std::int64_t pixels = static_cast<std::int64_t>(cube.pixels());
    const Eigen::Index m = problem.rates();
    const Eigen::VectorXd& tau = problem.tau_values();

    PixelMaps maps;
    maps.width = cube.width();
    maps.height = cube.height();
    maps.rates = m;
    // Every per-pixel map starts at NaN, one entry per pixel. Only fitted pixels overwrite their
    // entries.
    const auto nan_map = [&] { return std::vector<double>(static_cast<std::size_t>(pixels), kNaN); };
    maps.photons = nan_map();
    maps.intensity_mean_ns = nan_map();
    maps.amplitude_mean_ns = nan_map();
    maps.deviance_per_bin = nan_map();
    maps.lambda = nan_map();
    maps.region_fractions.assign(setup.regions.size(), nan_map());
    if (setup.keep_distributions) {
        // The storage is pixel-major: pixel i's M amplitudes start at offset i·M.
        maps.distributions.assign(static_cast<std::size_t>(pixels) * static_cast<std::size_t>(m),
                                  std::numeric_limits<float>::quiet_NaN());
    }
    // These are per-pixel flags rather than shared counters, so each task writes only its own
    // entries. They are summed after the parallel loop.
    std::vector<char> fitted(static_cast<std::size_t>(pixels), 0);
    std::vector<char> short_of_optimum(static_cast<std::size_t>(pixels), 0);

    // Workers see only the cancellation token: the log and the progress belong
    // to the calling thread.
    RunControl worker_control;
    // Only the cancellation token is copied. Log and progress calls stay on the caller's control.
    worker_control.cancel = control.cancel;
    const Eigen::VectorXd tau_sq = tau.cwiseProduct(tau);
    // counted(j) is true for every rate when in_mean is empty.
    const auto counted = [&](Eigen::Index j) { return setup.in_mean.empty() || setup.in_mean[static_cast<std::size_t>(j)]; };

    // This is ceiling division. 1 000 pixels give 8 tasks, and the last one covers pixels 896–999.
    const std::int64_t tasks = (pixels + kPixelsPerTask - 1) / kPixelsPerTask;
    const auto task = [&](std::int64_t t) {
        // A solver is built per task, not per pixel. Its kernel is reused for up to 128 pixels.
        PixelSolver solver(problem);
        // The buffer holds the whole raw decay (cube.bins() values) and is overwritten for each
        // pixel.
        Eigen::VectorXd decay(static_cast<Eigen::Index>(cube.bins()));
        const std::int64_t end = std::min(pixels, (t + 1) * kPixelsPerTask);
        for (std::int64_t px = t * kPixelsPerTask; px < end; ++px) {
            // Cancellation is checked once per pixel, besides the checks inside the solvers.
            throw_if_cancelled(worker_control);
            const auto i = static_cast<std::size_t>(px);
            cube.pixel_decay(channel, i, std::span<double>(decay.data(), static_cast<std::size_t>(decay.size())));
            // The photon count sums the fit window of the raw decay. It decides the threshold and
            // is stored even for skipped pixels.
            const double photons =
                decay.segment(setup.settings.start_data, setup.settings.stop_data - setup.settings.start_data).sum();
            maps.photons[i] = photons;
            // The conditions are negated so NaN counts are skipped. Requiring photons > 0 keeps
            // pixel_lambda from throwing even when the threshold is 0 or less.
            if (!(photons >= setup.photon_threshold) || !(photons > 0.0)) continue;
            const PixelSolution s = solver.solve(decay, &worker_control);
            fitted[i] = 1;
            // The solution's converged flag defaults to true, so only poisson_mle fits can be
            // counted as short of the optimum.
            short_of_optimum[i] = s.converged ? 0 : 1;
            maps.lambda[i] = s.lambda;
            maps.deviance_per_bin[i] = s.deviance_per_bin;
            double photon_sum = 0.0, weighted_tau = 0.0, photon_in_mean = 0.0, amplitude_in_mean = 0.0,
                   amplitude_tau = 0.0;
            // τ·α is a rate's photon weight. Example: τ = 1 and 4 ns with α = 3 and 1 give an
            // intensity mean of (3 + 16)/7 ≈ 2.71 ns and an amplitude mean of 7/4 = 1.75 ns.
            for (Eigen::Index j = 0; j < m; ++j) {
                const double a = s.alpha(j);
                photon_sum += tau(j) * a;
                if (!counted(j)) continue;
                photon_in_mean += tau(j) * a;
                weighted_tau += tau_sq(j) * a;
                amplitude_in_mean += a;
                amplitude_tau += tau(j) * a;
            }
            // A non-positive sum leaves the entry at NaN instead of dividing by zero.
            if (photon_in_mean > 0.0) maps.intensity_mean_ns[i] = weighted_tau / photon_in_mean;
            if (amplitude_in_mean > 0.0) maps.amplitude_mean_ns[i] = amplitude_tau / amplitude_in_mean;
            for (std::size_t r = 0; r < setup.regions.size(); ++r) {
                // photon_sum runs over all rates, not just in_mean. Fractions are therefore shares
                // of the total photon weight.
                if (!(photon_sum > 0.0)) continue;
                double in_region = 0.0;
                for (Eigen::Index j = setup.regions[r].first; j <= setup.regions[r].last; ++j) in_region += tau(j) * s.alpha(j);
                maps.region_fractions[r][i] = in_region / photon_sum;
            }
            if (setup.keep_distributions) {
                // Each pixel writes only its own row, so tasks never overlap.
                float* row = maps.distributions.data() + i * static_cast<std::size_t>(m);
                for (Eigen::Index j = 0; j < m; ++j) row[j] = static_cast<float>(s.alpha(j));
            }
        }
    };
    std::int64_t reported = 0;
    control.report("pixels", 0, pixels);
    // At least one thread is used. Progress is done tasks × 128, clamped to pixels. For example, 3
    // of 8 tasks done reports 384.
    parallel_for(tasks, std::max(1u, threads), task, [&](std::int64_t done) {
        reported = std::min(pixels, done * kPixelsPerTask);
        control.report("pixels", reported, pixels);
    });
    // This is rechecked on the caller's own control after the workers finish.
    throw_if_cancelled(control);
    // The last task may have ended on another thread, whose counts are not reported.
    if (reported < pixels) control.report("pixels", pixels, pixels);

    // The flags are summed in pixel order, so the counts do not depend on the thread count.
    for (std::size_t i = 0; i < fitted.size(); ++i) {
        maps.fitted_pixels += fitted[i];
        maps.short_of_optimum += short_of_optimum[i];
    }
    // Skipped pixels include those with zero or NaN photons, not only those below the threshold.
    maps.skipped_pixels = pixels - maps.fitted_pixels;
    control.log_line(format("  Pixel fits: {} of {} pixels fitted ({} below {} photons){}", maps.fitted_pixels, pixels,
                            maps.skipped_pixels, setup.photon_threshold,
                            maps.short_of_optimum > 0
                                ? format("; {} likelihood fits stopped short of the optimum", maps.short_of_optimum)
                                : std::string()));
    return maps;
}

}  // namespace velorin::core
