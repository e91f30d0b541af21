// SPDX-License-Identifier: MIT
// The only entry of the histogram input for the rest of the program: picks the
// reader for a file by its first bytes, its extension and its content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "histogram_file_io/loaded_curve.h"

namespace velorin::backend {

using histogram_file_io::LoadedCurve;

// Loads curve `curve_index` (from 0) of the histogram file at `path` ("~" allowed,
// relative to the current folder otherwise). The reader is chosen as follows:
// first bytes "PQHISTO" or extension ".phu" (any case) -> PHU; first bytes
// "PQTTTR" or extension ".ptu" -> PTU; extension ".phd" -> PHD; extension
// ".thd" -> TimeHarp 200 THD; a text file with a marker line ("#counts",
// "#ns/bin", "#ns/channel", "#channels per curve") -> marker ASCII; any other
// file -> generic two-column ASCII.
// The file is read afresh on every call; nothing is cached.
// Throws MissingFileError when the path does not exist (before any reader runs),
// FileAccessError when it cannot be read (a folder, permissions), and
// InvalidValueError for bad content or a curve index outside the file's curves.
// Every message begins with the resolved absolute path and ": ".
LoadedCurve load_histogram(const std::filesystem::path& path, std::int64_t curve_index = 0);

// The same as load_histogram, under the older name some callers use.
LoadedCurve load_picoharp(const std::filesystem::path& path, std::int64_t curve_index = 0);

// Every curve of the file, curve 0 first; never empty. The reader is chosen as
// for load_histogram and reads the file once for all its curves (one parse of
// a PHU's tags, one pass over a PTU's records); the records equal those that
// load_histogram returns curve by curve. The first failing curve fails the
// whole call with its error; no partial list is returned.
std::vector<histogram_file_io::LoadedCurve> load_histogram_curves(const std::filesystem::path& path);

}  // namespace velorin::backend
