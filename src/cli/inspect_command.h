// SPDX-License-Identifier: MIT
// velorin-cli inspect: prints the curves of a histogram file as JSON.
//
//   velorin-cli inspect PATH [--curve N]
//
// Without --curve every curve of the file, curve 0 first; with --curve N only
// curve N. The output is one JSON array of curve objects with the keys "path",
// "counts", "channels_declared", "bin_width_ns", "source_format",
// "curve_index", "curve_count", "time_origin_ns", "channel" (absent values as null).
// A scanned image (a PTU file with line and frame markers) adds "image" to
// each curve: the pixels ("width", "height", "lines_declared"), "frames_found",
// "frames_complete", "channels" (record channels with photons in the image),
// the scan ("bidirectional", "sin_correction_percent", "time_per_pixel_ms")
// and where the photons went ("photons_in_image", "photons_outside_lines",
// "photons_in_incomplete_frames").
// Reals are written so that they read back to the same 64-bit value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "histogram_file_io/loaded_curve.h"

namespace CLI {
class App;
}

namespace velorin::cli {

// The JSON text (one line, no trailing newline) of `curves` as described above.
// `image_json`, when not empty, is the JSON object given as "image" to each curve.
std::string curves_to_json(const std::vector<histogram_file_io::LoadedCurve>& curves,
                           const std::string& image_json = {});

// Loads the curves (all, or only `curve`) of `path` and writes their JSON and
// a newline to `out`. Throws the loader's errors (velorin::Error); nothing is
// written on failure.
void run_inspect(const std::filesystem::path& path, std::optional<std::int64_t> curve, std::ostream& out);

// Adds the "inspect" subcommand to `app`; its callback calls run_inspect with
// standard output and lets velorin::Error escape. A --curve value that is not a
// decimal integer is a usage error.
CLI::App* add_inspect_command(CLI::App& app);

}  // namespace velorin::cli
