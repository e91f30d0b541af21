// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/pixel_fits.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <span>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/format.h"
#include "common/parallel.h"
#include "core/fit_methods.h"
#include "laplace_fit_backend/file_replacement.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/image_outputs.h"
#include "laplace_fit_backend/npy.h"
#include "laplace_fit_backend/result_archive.h"

namespace fs = std::filesystem;

namespace velorin::backend {

namespace {

// Builds the decay the global fit sees: a vector of cube.bins() zeros handed to add_pixel_decay
// for each pixel of the channel that the region flags, or for every pixel when the region is
// empty.
std::vector<double> summed_decay(const ImageCube& cube, std::size_t channel, const std::vector<std::uint8_t>& region) {
    std::vector<double> sum(cube.bins(), 0.0);
    for (std::size_t px = 0; px < cube.pixels(); ++px) {
        if (!region.empty() && region[px] == 0) continue;
        cube.add_pixel_decay(channel, px, sum);
    }
    return sum;
}

// Narrows to single precision for the '<f4' members of the archive, halving their size.
std::vector<float> as_floats(const std::vector<double>& values) {
    std::vector<float> out(values.size());
    std::transform(values.begin(), values.end(), out.begin(), [](double v) { return static_cast<float>(v); });
    return out;
}

}  // namespace

// The populations' regions are in ascending τ; the grid runs the other way.
core::PixelFitSetup pixel_fit_setup(const FitConfig& config, const FitResult& global, const PopulationAnalysis& analysis,
                                    double reference_photons, const PixelFitOptions& options) {
    // The settings come from pixel_fit_config with the global fit's own λ, so pixels share the
    // global offset and rise time with no search; the solvers start from the global distribution.
    core::PixelFitSetup setup;
    setup.settings = pixel_fit_config(config, global, global.lambda_used).core_settings();
    setup.active_irf = Eigen::Map<const Eigen::VectorXd>(global.active_irf.data(),
                                                         static_cast<Eigen::Index>(global.active_irf.size()));
    setup.lambda = global.lambda_used;
    setup.reference_photons = reference_photons;
    setup.start = Eigen::Map<const Eigen::VectorXd>(global.alpha.data(), static_cast<Eigen::Index>(global.alpha.size()));
    const auto m = static_cast<Eigen::Index>(global.alpha.size());
    // Population indices count in ascending τ; when the grid runs from long to short lifetimes
    // each index is mirrored, so with m = 5 ascending index 1 is grid index 3.
    const bool descending = global.tau_ns.size() > 1 && global.tau_ns.front() > global.tau_ns.back();
    const auto grid_index = [&](std::size_t ascending) {
        return descending ? m - 1 - static_cast<Eigen::Index>(ascending) : static_cast<Eigen::Index>(ascending);
    };
    for (const Population& p : analysis.populations) {
        const Eigen::Index a = grid_index(p.first);
        const Eigen::Index b = grid_index(p.last);
        // Mirroring swaps the ends, so min and max restore first ≤ last: a population over
        // ascending 0..1 on a descending grid of 5 becomes region 3..4.
        setup.regions.push_back({std::min(a, b), std::max(a, b)});
    }
    // The mean lifetimes leave out what the global fit piled against a grid
    // end (scatter, background), as its own interior averages do, unless
    // nothing else is left.
    const bool any_interior = std::any_of(analysis.populations.begin(), analysis.populations.end(),
                                          [](const Population& p) { return !p.at_grid_end; });
    // When every population lies at a grid end, in_mean is left empty rather than filled with
    // zeros.
    if (any_interior) {
        setup.in_mean.assign(static_cast<std::size_t>(m), 1);
        for (std::size_t i = 0; i < analysis.populations.size(); ++i) {
            if (!analysis.populations[i].at_grid_end) continue;
            // setup.regions[i] was pushed for populations[i] above, so the same index names the
            // same population in both.
            for (Eigen::Index j = setup.regions[i].first; j <= setup.regions[i].last; ++j)
                setup.in_mean[static_cast<std::size_t>(j)] = 0;
        }
    }
    setup.photon_threshold = options.photon_threshold;
    setup.keep_distributions = options.keep_distributions;
    return setup;
}

// Copies the user's configuration and turns off both searches, taking the offset and, when the
// global fit used one, the rise time from it; a single λ test starting at `lambda` leaves no
// choice of strength.
FitConfig pixel_fit_config(const FitConfig& config, const FitResult& global, double lambda) {
    FitConfig fixed = config;
    fixed.auto_offset = false;
    fixed.offset_irf = global.offset_used;
    fixed.auto_rise = false;
    if (global.tau_rise_used) fixed.tau_rise_fixed = *global.tau_rise_used;
    fixed.n_lambda_test = 1;
    fixed.lambda_start = lambda;
    return fixed;
}

PixelFitResult fit_pixels(const ImageCube& cube, std::size_t channel, const std::optional<CountView>& irf_counts,
                          const FitConfig& config, const PixelFitOptions& options, const fs::path& data_path,
                          const core::RunControl& control) {
    // Both checks run before the summing and the global fit, so a bad channel or region fails
    // without any fitting.
    if (channel >= cube.channels()) {
        throw InvalidValueError(format("Channel {} is not in an image of {} channels.", channel, cube.channels()));
    }
    if (!options.global_region.empty() && options.global_region.size() != cube.pixels()) {
        throw InvalidValueError(format("The global fit's region has {} flags for an image of {} pixels.",
                                       options.global_region.size(), cube.pixels()));
    }
    const std::vector<double> sum = summed_decay(cube, channel, options.global_region);
    // A summed decay of only zeros, from an empty selection or dark pixels, gives the global fit
    // nothing to work on.
    if (std::all_of(sum.begin(), sum.end(), [](double c) { return c == 0.0; })) {
        throw InvalidValueError("The pixels chosen for the global fit hold no photons.");
    }

    PixelFitResult out;
    out.channel = static_cast<std::int64_t>(channel);
    out.photon_threshold = options.photon_threshold;
    control.log_line("\n=== Global fit of the summed decay ===");
    // The summed decay goes through the ordinary single-curve run_fit with the user's settings, so
    // λ, offset and rise time are chosen as for any record.
    out.global = run_fit(CountView(sum), irf_counts, config, data_path, std::nullopt, 0, std::nullopt, control);
    out.populations = analyse_populations(out.global);
    // The raw counts of the summed decay inside the fit window, passed on to the setup as
    // reference_photons.
    out.reference_photons = std::accumulate(out.global.raw_counts.begin(), out.global.raw_counts.end(), 0.0);

    control.log_line(format("\n=== Pixel fits: {} × {} pixels, λ = {:.4e} for {:.0f} photons ===", cube.width(),
                            cube.height(), out.global.lambda_used, out.reference_photons));
    // The setup needs the finished global fit and its populations, so the per-pixel step can only
    // start here.
    const core::PixelProblem problem(pixel_fit_setup(config, out.global, out.populations, out.reference_photons, options));
    out.maps = core::fit_pixel_maps(cube, channel, problem, thread_count(options.threads), control);
    return out;
}

// Members go into the archive in the order gathered: the global fit's under a "global_" prefix,
// the maps, the population bounds, the scalars, and the kept distributions last.
fs::path save_pixel_maps_npz(const PixelFitResult& result, const fs::path& path) {
    const fs::path destination = result_archive_path(path);
    const core::PixelMaps& maps = result.maps;
    NpzMembers members;
    for (auto& [key, bytes] : result_archive_members(result.global)) members.emplace_back("global_" + key, std::move(bytes));

    // Height before width matches the row-major maps, one row of width values per image line.
    const std::array<std::size_t, 2> plane{maps.height, maps.width};
    const auto add_map = [&](const std::string& key, const std::vector<double>& values) {
        members.emplace_back(key, npy_array(std::span<const float>(as_floats(values)), plane));
    };
    add_map("map_photons", maps.photons);
    add_map("map_intensity_mean_ns", maps.intensity_mean_ns);
    add_map("map_amplitude_mean_ns", maps.amplitude_mean_ns);
    add_map("map_deviance_per_bin", maps.deviance_per_bin);
    add_map("map_lambda", maps.lambda);
    std::vector<float> fractions;
    // Appending plane after plane gives the row-major layout of P × height × width; with no
    // populations the shape is 0 × height × width with no values, which typed_array accepts.
    for (const std::vector<double>& region : maps.region_fractions) {
        const std::vector<float> f = as_floats(region);
        fractions.insert(fractions.end(), f.begin(), f.end());
    }
    const std::array<std::size_t, 3> stack{maps.region_fractions.size(), maps.height, maps.width};
    members.emplace_back("map_population_fraction", npy_array(std::span<const float>(fractions), stack));

    std::vector<double> peak, low, high;
    for (const Population& p : result.populations.populations) {
        peak.push_back(p.tau_peak_ns);
        // first and last index the analysis's own tau_ns, reordered to ascending τ, so low is each
        // region's shorter end.
        low.push_back(result.populations.tau_ns[p.first]);
        high.push_back(result.populations.tau_ns[p.last]);
    }
    members.emplace_back("population_tau_peak_ns", npy_vector(peak));
    members.emplace_back("population_tau_low_ns", npy_vector(low));
    members.emplace_back("population_tau_high_ns", npy_vector(high));
    members.emplace_back("photon_threshold", npy_real(result.photon_threshold));
    members.emplace_back("channel", npy_integer(result.channel));
    members.emplace_back("pixels_fitted", npy_integer(maps.fitted_pixels));
    members.emplace_back("pixels_short_of_optimum", npy_integer(maps.short_of_optimum));
    // The pixel_alpha member is written only when the distributions were kept; otherwise it is
    // absent from the archive.
    if (!maps.distributions.empty()) {
        const std::array<std::size_t, 3> cube_shape{maps.height, maps.width, static_cast<std::size_t>(maps.rates)};
        members.emplace_back("pixel_alpha", npy_array(std::span<const float>(maps.distributions), cube_shape));
    }

    // The parent folder is made first; the archive is built entirely in memory before
    // replace_file_contents writes it.
    create_folders(destination.parent_path());
    replace_file_contents(destination, npz_archive(members, destination));
    return destination;
}

// The entries point into result.maps, so they are valid only while `result` lives unchanged.
std::vector<PixelMapEntry> pixel_map_list(const PixelFitResult& result) {
    const core::PixelMaps& maps = result.maps;
    std::vector<PixelMapEntry> list{
        {"intensity_mean", "photon-weighted mean lifetime", "ns", &maps.intensity_mean_ns},
        {"amplitude_mean", "amplitude-weighted mean lifetime", "ns", &maps.amplitude_mean_ns}};
    const auto& populations = result.populations.populations;
    for (std::size_t p = 0; p < maps.region_fractions.size(); ++p) {
        // A fraction map beyond the population list gets no lifetime in its label.
        const std::string where =
            p < populations.size() ? format(" ({:.3g} ns)", populations[p].tau_geometric_ns) : std::string();
        list.push_back({format("population_{}_fraction", p + 1), format("population {}{} photon fraction", p + 1, where),
                        "", &maps.region_fractions[p]});
    }
    list.push_back({"deviance_per_bin", "deviance per bin", "", &maps.deviance_per_bin});
    list.push_back({"photons", "photon count", "photons", &maps.photons});
    return list;
}

std::vector<fs::path> write_pixel_maps(const fs::path& folder, std::string_view suffix, const PixelFitResult& result) {
    std::vector<fs::path> written{save_pixel_maps_npz(result, folder / format("pixel_maps{}", suffix))};
    for (const PixelMapEntry& map : pixel_map_list(result)) {
        // The photon map goes into the NPZ only; every other map also gets a TIFF named from its
        // stem and the suffix.
        if (map.name == "photons") continue;
        const fs::path file = folder / format("{}{}.ome.tif", map.name, suffix);
        write_float_tiff(file, result.maps.width, result.maps.height, *map.values, map.name);
        written.push_back(file);
    }
    return written;
}

}  // namespace velorin::backend
