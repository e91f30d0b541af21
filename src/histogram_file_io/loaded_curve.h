// SPDX-License-Identifier: MIT
// The record every histogram reader returns: one curve of one file.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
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

namespace internal {

// The period of a sync rate the file states (1/s); absent for a rate of 0 (not
// measured) or outside 1 Hz to 10 GHz, which no pulsed source gives.
inline std::optional<double> sync_period_ns(double rate_per_s) {
    if (!std::isfinite(rate_per_s) || rate_per_s < 1.0 || rate_per_s > 1e10) return std::nullopt;
    return 1e9 / rate_per_s;
}

}  // namespace internal

// One curve of one file, as every reader returns it and the rest of the
// program holds it. Owns its counts: curves loaded from the same file never
// share a vector.
struct LoadedCurve {
    std::filesystem::path path;                     // absolute path, "~" expanded, "." / ".." removed, links resolved
    std::vector<double> counts;                     // counts per bin, in file order
    std::optional<std::int64_t> channels_declared;  // bins the file declares; absent for a marker export without "#channels per curve"
    std::optional<double> bin_width_ns;             // bin width in ns; absent for a marker export without "#ns/channel" / "#ns/bin"
    std::string source_format;                      // "PicoHarp 300 PHD", "<hardware> PHU", "PicoQuant marker ASCII", ...
    std::int64_t curve_index = 0;                   // position of this curve in the file, from 0
    std::int64_t curve_count = 1;                   // number of curves in the file
    std::optional<double> time_origin_ns;           // time of the first bin in ns as the file states it (generic ASCII only)
    std::optional<std::int64_t> channel;            // input (routing) channel the curve was recorded on, when the file says
    std::optional<double> excitation_period_ns;     // ns between excitation pulses (the sync period), when the file states it
    std::vector<std::string> warnings;              // what the user should know of a file that was read anyway ("{path}: ...")
};

}  // namespace velorin::histogram_file_io
