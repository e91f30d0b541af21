// SPDX-License-Identifier: MIT
// The record every histogram reader of this module returns: one curve of one file.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velorin::histogram_file_io {

// The bin widths a reader accepts, in ns: 1 fs to 1 ms, beyond the timing
// resolution of any TCSPC instrument on either side. A width outside would
// reach the fit as a kernel of overflowing or vanishing exponentials.
inline constexpr double MIN_BIN_WIDTH_NS = 1e-6;
inline constexpr double MAX_BIN_WIDTH_NS = 1e6;
inline bool plausible_bin_width_ns(double width_ns) {
    return std::isfinite(width_ns) && width_ns >= MIN_BIN_WIDTH_NS && width_ns <= MAX_BIN_WIDTH_NS;
}

// One histogram curve as a reader found it. Treated as immutable once built:
// the readers fill it, the loading dispatch copies it into its own record.
struct HistogramPayload {
    std::vector<double> counts;         // one value per bin (counts per bin), in file order
    std::int64_t channels_declared;     // bins the source declares (PHD channels, PHU bin count, ASCII data rows)
    double bin_width_ns;                // bin width in ns
    std::string source_format;          // "PicoHarp 300 PHD", "<hardware> PHU", "Generic two-column ASCII (time in ns)"
    std::int64_t curve_index = 0;       // position of this curve in the file, from 0
    std::int64_t curve_count = 1;       // number of curves in the file
    std::optional<double> time_origin_ns;  // time of the first bin in ns as the file states it (generic ASCII only)
    std::optional<std::int64_t> channel;   // input (routing) channel the curve was recorded on, when the file says
    std::vector<std::string> warnings;     // what the user should know of a file that was read anyway ("{path}: ...")
};

}  // namespace velorin::histogram_file_io
