// SPDX-License-Identifier: MIT
// A regularised lifetime distribution for every pixel of a scanned image.
//
// Every pixel shares the time axis, the IRF, the offset, the rise time and the
// rate grid, so one kernel serves them all. A global fit of the summed decay
// chooses λ, the offset and the rise time; each pixel then solves exactly the
// problem a single-decay fit of its own counts would solve with those three
// fixed: the same method, the pixel's own background, weights and amplitude
// scale, and λ scaled to the pixel's photon count (pixel_lambda). The solution
// is that problem's exact optimum, whichever start, thread or order reached it.
//
// Speed comes from the compressed kernel A ≈ B·T (low_rank_kernel.h; r ≈ 20–40
// skeleton columns for ~130 bins): a least-squares pixel reduces the r columns
// of B instead of M, and its active-set solve starts from the global
// distribution's passive set; a likelihood pixel runs Newton from the global
// distribution scaled to its photons, whose Hessian products cost N·r² + r·M².
// Both starts are the same for every pixel, so the result does not depend on
// scheduling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "common/image_cube.h"
#include "core/core_settings.h"
#include "core/run_control.h"

namespace velorin::core {

class LowRankKernel;
struct ExponentialBasis;

// A lifetime region of the rate grid: indices [first, last] in grid order
// (ascending rate, so descending τ), first ≤ last.
struct GridRegion {
    Eigen::Index first = 0;
    Eigen::Index last = 0;
};

// What every pixel problem shares. The caller fills it from a finished global fit.
struct PixelFitSetup {
    // The global fit's settings: fit_method, the fit window, the background
    // window, the Poisson floors, regularize_normalized_alpha, the rate grid
    // (k_min, k_max, M) and the solvers' limits are read; the offset, rise
    // time and λ fields are not (they are already in active_irf and lambda).
    CoreSettings settings;
    Eigen::VectorXd active_irf;      // N = stop_data − start_data values, 1/ns: the global fit's final IRF
    double lambda = 0.0;             // λ the global fit used
    double reference_photons = 0.0;  // raw counts in the fit window of the decay λ was chosen for (> 0)
    Eigen::VectorXd start;           // M amplitudes ≥ 0, grid order: the global distribution
    std::vector<GridRegion> regions;  // one per global population; a pixel's photon fraction in each is mapped
    std::vector<char> in_mean;       // M flags, grid order: rates the mean lifetimes count (empty: all)
    double photon_threshold = 1.0;   // a pixel with fewer raw counts in the fit window is not fitted (NaN)
    bool keep_distributions = false;  // keep every fitted pixel's M amplitudes
};

// The λ of a pixel with `photons` raw counts in the fit window, given the
// global λ chosen for `reference_photons`: λ·(photons / reference)^e, so that
// the penalty keeps its weight against the pixel's noise. The Poisson-weighted
// data terms (poisson_wls, poisson_mle) are already in units of the noise,
// whatever the counts; the unweighted one is in counts², its noise variance
// growing with the counts. The penalty on α/s (regularize_normalized_alpha)
// does not grow with the counts; on α it grows with their square. So e = 0 for
// the weighted methods and 1/2 for unweighted_nnls with the normalised
// penalty, and −1 and −1/2 without it. (Keeping instead the global problem's
// balance of penalty against signal, e = 1/2 for the weighted methods, left a
// 1 000-photon pixel 2 000 times less regularised than its noise asks, and its
// distributions full of spurious long lifetimes.)
// Throws InvalidValueError when photons or reference_photons is not > 0.
double pixel_lambda(const CoreSettings& settings, double lambda, double reference_photons, double photons);

// One pixel's fit. Counts per bin, M amplitudes in grid order.
struct PixelSolution {
    Eigen::VectorXd alpha;        // M amplitudes ≥ 0
    double photons = 0.0;         // raw counts in the fit window
    double lambda = 0.0;          // pixel_lambda of this pixel
    double background = 0.0;      // counts per bin, the pixel's own (its background window's mean)
    double alpha_scale = 0.0;     // counts, the pixel's amplitude scale (alpha_regularization_scale)
    double deviance_per_bin = 0.0;  // Poisson deviance of raw counts against A·α + background, / N
    bool converged = true;        // poisson_mle: the kept run met the projected-gradient rule
    double gradient_ratio = 0.0;  // poisson_mle: its projected gradient / scale at the result
};

// The shared, read-only part of the per-pixel step: the compressed kernel's
// skeleton columns, interpolation matrix and penalty, built once. Safe to
// read from many threads; each thread solves through its own PixelSolver.
class PixelProblem {
public:
    // Throws InvalidValueError when the setup's sizes disagree (active_irf not
    // N values, start not M, a region outside the grid, in_mean not M flags)
    // or reference_photons is not > 0.
    explicit PixelProblem(PixelFitSetup setup);
    ~PixelProblem();
    PixelProblem(const PixelProblem&) = delete;
    PixelProblem& operator=(const PixelProblem&) = delete;

    const PixelFitSetup& setup() const { return setup_; }
    Eigen::Index bins() const { return setup_.active_irf.size(); }
    Eigen::Index rates() const { return setup_.start.size(); }
    const Eigen::VectorXd& tau_values() const { return tau_; }  // ns, grid order (descending)
    Eigen::Index rank() const;                                   // r, skeleton columns of the kernel

private:
    friend class PixelSolver;
    PixelFitSetup setup_;
    Eigen::VectorXd k_values_;
    Eigen::VectorXd tau_;
    Eigen::MatrixXd d2_;
    std::shared_ptr<const ExponentialBasis> basis_;  // E ≈ E[:, J]·T for the window and the grid
    Eigen::MatrixXd skeleton_;                       // B = A[:, J], N × r
};

// Solves pixels one after another; one per thread (it owns a kernel whose
// reduction cache belongs to one thread).
class PixelSolver {
public:
    explicit PixelSolver(const PixelProblem& problem);
    ~PixelSolver();
    PixelSolver(const PixelSolver&) = delete;
    PixelSolver& operator=(const PixelSolver&) = delete;

    // The pixel's fit from its whole raw decay (counts per raw bin, at least
    // stop_data values). `control` (optional) is checked inside the solvers
    // (CancelledError); nothing is logged. Throws RuntimeError as the solvers
    // do, and InvalidValueError for a decay shorter than the fit window.
    PixelSolution solve(const Eigen::Ref<const Eigen::VectorXd>& decay_raw, const RunControl* control = nullptr);

private:
    const PixelProblem& problem_;
    std::unique_ptr<LowRankKernel> kernel_;
};

// The maps of an image, row-major (pixel = y·width + x). NaN marks a pixel
// below the photon threshold, and a mean or fraction whose sum is 0.
struct PixelMaps {
    std::size_t width = 0;
    std::size_t height = 0;
    Eigen::Index rates = 0;                   // M
    std::vector<double> photons;              // raw counts in the fit window (every pixel)
    std::vector<double> intensity_mean_ns;    // Σ τ·(τα) / Σ τα over in_mean: photon-weighted mean lifetime
    std::vector<double> amplitude_mean_ns;    // Σ τ·α / Σ α over in_mean
    std::vector<double> deviance_per_bin;     // Poisson deviance / N
    std::vector<double> lambda;               // the pixel's λ
    std::vector<std::vector<double>> region_fractions;  // [region][pixel]: Σ τα over the region / Σ τα
    // With keep_distributions: M amplitudes per pixel (pixel-major, grid
    // order), NaN for a skipped pixel; empty otherwise.
    std::vector<float> distributions;
    std::int64_t fitted_pixels = 0;
    std::int64_t skipped_pixels = 0;
    std::int64_t short_of_optimum = 0;  // poisson_mle pixels whose kept run missed the gradient rule
};

// Fits every pixel of one channel of `cube` (whose bins are the raw decay's
// channels, at least stop_data) on up to `threads` threads (the calling
// thread among them). The maps are the same bit for bit for any thread count.
// `control`: cancellation (CancelledError) and progress "pixels", k of n
// pixels, reported on the calling thread; a summary line is logged there.
// Throws InvalidValueError for a channel outside the cube or a cube shorter
// than the fit window, and what PixelSolver::solve throws.
PixelMaps fit_pixel_maps(const ImageCube& cube, std::size_t channel, const PixelProblem& problem, unsigned threads,
                         const RunControl& control = {});

}  // namespace velorin::core
