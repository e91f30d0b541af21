// SPDX-License-Identifier: MIT
// velorin-cli image: the phasor analysis of a scanned lifetime image.
//
//   velorin-cli image FILE.ptu [--channel C] [--frames LIST] [--keep-incomplete-frames]
//                    [--bin K] [--time-bin F] [--threshold N] [--median N] [--harmonic n]
//                    [--background B | --background-bins FIRST,LAST]
//                    [--irf IRF [--irf-curve N] | --irf-sigma S --irf-position T
//                     | --reference REF [--reference-curve N] --reference-lifetime TAU]
//                    [-j N] --out-dir DIR
//                    [--distributions [--config CONFIG.json] [--set FIELD=VALUE ...] [--auto]
//                     [--fit-threshold N] [--keep-distributions]]
//
// Reads the image (histogram_file_io/ptu_image_reader.h), takes the phasor of
// every pixel of every channel (core/phasor.h) calibrated as asked
// (backend::phasor_calibration), and writes for each channel the intensity,
// g, s, τ_φ and τ_m maps as float OME-TIFF, phasor.npz and phasor.csv
// (backend::write_image_outputs) into DIR, the names suffixed "_ch{C}" when
// the image has several channels. Prints the image's facts, the calibration
// and one line per file written.
//
// With --distributions, every channel is also fitted pixel by pixel
// (backend/pixel_fits.h): the whole image's summed decay with the fit settings
// (--config, --set, --auto as velorin-cli fit takes them; the --irf file, when
// given, is the fit's measured IRF too), then each pixel with at least
// --fit-threshold photons. Writes pixel_maps.npz and the maps
// intensity_mean, amplitude_mean, deviance_per_bin and population_<P>_fraction
// (".ome.tif"), suffixed as above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "laplace_fit_backend/image_analysis.h"

namespace CLI {
class App;
}

namespace velorin::cli {

struct ImageRequest {
    std::filesystem::path image;
    std::optional<std::uint32_t> channel;  // record channel; none: every channel with photons
    std::vector<std::size_t> frames;       // empty: every complete frame
    bool keep_incomplete_frames = false;
    std::size_t space_bin = 1;
    std::size_t time_bin = 1;
    std::uint64_t threshold = 1;  // photons a pixel needs for a phasor
    int median_passes = 0;
    int harmonic = 1;
    core::PhasorBackground background;
    // The calibration: a measured response or reference file (with its curve),
    // or a Gaussian; the source's counts are filled in from the file.
    backend::PhasorCalibrationSource calibration;
    std::optional<std::filesystem::path> calibration_file;
    std::int64_t calibration_curve = 0;
    std::int64_t threads = 0;  // 0: the machine's cores
    std::filesystem::path out_dir;

    // Per-pixel distributions (--distributions) and their fit settings.
    bool distributions = false;
    std::optional<std::filesystem::path> config;
    std::vector<std::string> sets;
    bool auto_settings = false;
    double fit_threshold = 100.0;  // photons a pixel needs to be fitted
    bool keep_distributions = false;
};

// The frame list "0,2,5-7" (whole numbers from 0, ranges inclusive). Throws
// UsageError "--frames ...: ..." for anything else.
std::vector<std::size_t> parse_frame_list(std::string_view text);

// Runs the request, printing to standard output; returns the files written.
// Throws velorin::Error for a file that cannot be read or written and bad
// settings, and UsageError when an output would overwrite an input.
std::vector<std::filesystem::path> run_image_command(const ImageRequest& request);

// Adds the "image" subcommand.
CLI::App* add_image_command(CLI::App& app);

}  // namespace velorin::cli
