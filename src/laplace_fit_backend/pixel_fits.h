// SPDX-License-Identifier: MIT
// Per-pixel lifetime distributions of a scanned image, for the window, the
// command line and the Python module alike: a global fit of the summed decay
// with the user's settings (λ by L-curve or by hand, the offset and rise time
// searched or fixed, the populations), then every pixel's own fit with those
// fixed (core/pixel_fits.h), then maps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/image_cube.h"
#include "core/pixel_fits.h"
#include "core/run_control.h"
#include "laplace_fit_backend/fit_config.h"
#include "laplace_fit_backend/fit_result.h"
#include "laplace_fit_backend/populations.h"

namespace velorin::backend {

struct PixelFitOptions {
    double photon_threshold = 100.0;  // raw counts in the fit window below which a pixel is not fitted (NaN)
    bool keep_distributions = false;  // keep every pixel's M amplitudes (memory: 4·M bytes per pixel)
    std::int64_t threads = 0;         // worker threads; ≤ 0: the machine's cores
    // Pixels whose decays make the global fit's summed decay (1 = in,
    // row-major, one per pixel); empty: every pixel.
    std::vector<std::uint8_t> global_region;
};

struct PixelFitResult {
    FitResult global;                  // the global step's fit of the summed decay
    PopulationAnalysis populations;    // of the global fit; their regions are the fraction maps' regions
    core::PixelMaps maps;              // region_fractions in the order of populations.populations
    double reference_photons = 0.0;    // raw counts of the summed decay in the fit window
    double photon_threshold = 0.0;
    std::int64_t channel = 0;
};

// The configuration whose run_fit on one pixel's whole raw decay solves that
// pixel's problem: `config` with the global fit's offset and rise time fixed
// (no search) and the fixed strength `lambda` (the pixel's, core::pixel_lambda).
// The window's "show this pixel" and the tests use it.
FitConfig pixel_fit_config(const FitConfig& config, const FitResult& global, double lambda);

// The per-pixel step's setup from a finished global fit: the settings of
// pixel_fit_config, the global fit's active IRF, λ and distribution (the
// solvers' start), the populations' lifetime regions in grid order, the mean
// lifetimes' rates (all but the regions of populations piled against a grid
// end, unless every population is), and the options' threshold and keep flag.
core::PixelFitSetup pixel_fit_setup(const FitConfig& config, const FitResult& global,
                                    const PopulationAnalysis& populations, double reference_photons,
                                    const PixelFitOptions& options);

// Runs both steps on one channel of `cube`. `irf_counts`: the whole raw IRF
// (as for run_fit; not needed with the Gaussian IRF). `data_path` is recorded
// only. `control`: the global fit's log and progress as run_fit gives them,
// then progress "pixels" k of n and a summary line; cancellation in both steps
// (CancelledError). Throws InvalidValueError for a channel outside the cube, a
// global_region of the wrong size or selecting no photons, and what run_fit
// and core::fit_pixel_maps throw.
PixelFitResult fit_pixels(const ImageCube& cube, std::size_t channel, const std::optional<CountView>& irf_counts,
                          const FitConfig& config, const PixelFitOptions& options,
                          const std::filesystem::path& data_path, const core::RunControl& control = {});

// Writes the maps and the global fit as one NPZ archive (the result archive's
// path rule and safe replacement; see result_archive.h) and returns the path
// written. Members:
//   global_<member>             every member of the global fit's result archive;
//   map_photons, map_intensity_mean_ns, map_amplitude_mean_ns,
//   map_deviance_per_bin, map_lambda           height × width, '<f4', NaN where not fitted;
//   map_population_fraction     P × height × width, '<f4', one plane per population;
//   population_tau_peak_ns, population_tau_low_ns, population_tau_high_ns
//                               P reals: each population's peak and region ends (ns);
//   photon_threshold, channel, pixels_fitted, pixels_short_of_optimum;
//   pixel_alpha                 height × width × M, '<f4', amplitudes in grid order
//                               (as global_tau), only when the distributions were kept.
std::filesystem::path save_pixel_maps_npz(const PixelFitResult& result, const std::filesystem::path& path);

// One map of a PixelFitResult, as the window offers it and the files name it.
struct PixelMapEntry {
    std::string name;   // file stem: "intensity_mean", "population_2_fraction", ...
    std::string label;  // for a selector: "photon-weighted mean lifetime", "population 2 (0.93 ns) fraction", ...
    std::string unit;   // "ns", "photons", "" (a fraction or a ratio)
    const std::vector<double>* values = nullptr;  // height × width, row-major, into the result
};
// The maps: the photon-weighted and the amplitude-weighted mean lifetime, each
// population's photon fraction (in population order), the deviance per bin and
// the photon count, in that order. Points into `result`.
std::vector<PixelMapEntry> pixel_map_list(const PixelFitResult& result);

// Writes pixel_maps<suffix>.npz (save_pixel_maps_npz) and a 32-bit float
// TIFF <name><suffix>.ome.tif of every map of pixel_map_list but the photon
// count (the intensity image already is one) into `folder` (created when missing).
// Returns the paths written, the NPZ first.
std::vector<std::filesystem::path> write_pixel_maps(const std::filesystem::path& folder, std::string_view suffix,
                                                    const PixelFitResult& result);

}  // namespace velorin::backend
