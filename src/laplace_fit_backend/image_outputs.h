// SPDX-License-Identifier: MIT
// The files of a lifetime image's analysis: 32-bit float TIFF maps (with
// OME-XML in the image description, so image viewers know the size and the
// quantity), an NPZ of the counts and maps, the phasor as CSV, and masks read
// back from TIFF. Everything is written whole through the safe replacement
// (common/file_replacement.h) and every number through common/format.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/image_cube.h"
#include "core/image_regions.h"
#include "core/phasor.h"

namespace velorin::backend {

// One map as a single-page, uncompressed 32-bit float TIFF (SampleFormat
// IEEE float, one strip per row), values row-major from the top row. NaN
// stays NaN. `quantity` names the map in the OME-XML description (e.g.
// "tau_phase_ns"). Throws InvalidValueError when values.size() is not
// width × height or a side is 0, and the replacement's errors.
void write_float_tiff(const std::filesystem::path& destination, std::size_t width, std::size_t height,
                      std::span<const double> values, std::string_view quantity);

// A mask from a TIFF file: one sample per pixel of 8, 16, 32 or 64 bits
// (unsigned, signed or float), strips or tiles; non-zero samples are in the
// region. Throws MissingFileError for a missing file, InvalidValueError
// "{path}: ..." for a file libtiff cannot read (its message) or one with
// several samples per pixel.
core::PixelMask read_tiff_mask(const std::filesystem::path& path);

// The phasor as CSV: header "x,y,counts,g,s", then one row per pixel that the
// phasor kept (finite g and s), row by row; reals in shortest round-trip form.
void write_phasor_csv(const std::filesystem::path& destination, const core::PhasorImage& phasor);

// What the NPZ records beside the arrays.
struct ImageFacts {
    std::filesystem::path source;     // the image file
    std::int64_t record_channel = 0;  // the file's channel number of this cube channel
    double bin_width_ns = 0.0;
    double sync_period_ns = 0.0;
    int harmonic = 1;
    core::Phasor calibration{1.0, 0.0};
    std::string calibration_source;  // "none", "IRF {path}", "reference {path} of {τ} ns", ...
};

// NPZ members: counts (height, width, bins; '<u2' or '<u4' as the cube
// stores them), intensity (height, width; '<u8'), g, s, tau_phase_ns,
// tau_modulation_ns (height, width; '<f8', NaN where excluded), and the
// scalars source, channel, bin_width_ns, sync_period_ns, harmonic,
// angular_frequency_rad_per_ns, calibration_g, calibration_s,
// calibration_source.
void write_image_npz(const std::filesystem::path& destination, const ImageCube& cube, std::size_t channel,
                     const core::PhasorImage& phasor, const ImageFacts& facts);

// Every output of one channel into `folder` (created when missing), named
// intensity, g, s, tau_phase, tau_modulation (".ome.tif"), phasor.npz and
// phasor.csv, each with `suffix` before its extension. Returns the paths
// written, in that order.
std::vector<std::filesystem::path> write_image_outputs(const std::filesystem::path& folder, std::string_view suffix,
                                                       const ImageCube& cube, std::size_t channel,
                                                       const core::PhasorImage& phasor, const ImageFacts& facts);

}  // namespace velorin::backend
