// SPDX-License-Identifier: MIT
// The record of one loaded histogram curve, as the window and the self-test hold it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velorin::backend {

// One curve of one file. Owns its counts: records loaded from the same file
// never share a vector.
struct PicoHarpData {
    std::filesystem::path path;                    // absolute path, "~" expanded, "." / ".." removed, links resolved
    std::vector<double> counts;                    // counts per bin, in file order
    std::optional<std::int64_t> channels_declared; // bins the file declares; absent for a marker export without "#channels per curve"
    std::optional<double> bin_width_ns;            // bin width in ns; absent for a marker export without "#ns/channel" / "#ns/bin"
    std::string source_format = "PicoQuant marker ASCII";
    std::int64_t curve_index = 0;                  // position of this curve in the file, from 0
    std::int64_t curve_count = 1;                  // number of curves in the file (above 1 only for PHU)
    std::optional<double> time_origin_ns;          // time of the first bin in ns (generic ASCII only); informational
    std::optional<std::int64_t> channel;           // input (routing) channel of the curve when the file names one (PTU, PHD, THD, PHU)
    std::vector<std::string> warnings;             // what the reader let pass but the user should know ("{path}: ...")
};

}  // namespace velorin::backend
