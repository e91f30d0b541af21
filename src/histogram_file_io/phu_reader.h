// SPDX-License-Identifier: MIT
// Reader of PicoQuant PHU tagged histogram files (any number of curves).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "histogram_file_io/loaded_curve.h"

namespace velorin::histogram_file_io {

// Reads curve `curve_index` (from 0) of a PHU file: its tag header and that
// curve's counts, nothing else. Counts are the curve's unsigned 16/32/64-bit
// little-endian values (HistoResult_BitsPerBin, default 32) as doubles;
// channels_declared = the curve's bin count; bin_width_ns = its resolution
// (HistResDscr_MDescResolution, else MeasDesc_Resolution, in s) times 1e9;
// curve_count = HistoResult_NumberOfCurves, or the distinct curve indices when
// that tag has no value; source_format = the hardware name from HW_Type (a
// trailing "4N", "2N", "2C" or "4C" word dropped, "PicoQuant" when empty)
// followed by " PHU".
// Throws InvalidValueError "{path}: ..." for bad content and a curve index
// outside the file's curves; MissingFileError / FileAccessError from the file
// system. Nothing is allocated for counts before they are known to lie inside
// the file. channel = the curve's HistResDscr_HWInpChan when the file has it.
LoadedCurve read_phu(const std::filesystem::path& path, std::int64_t curve_index = 0);

// Every curve of a PHU file, curve 0 first, from one parse of its tags; each
// curve as read_phu returns it. A file of several curves declaring more curves
// than one per 50 bytes, or more counts in all than one per 2 bytes, fails with
// "{path}: PHU file declares {n} histogram curves, more than its data can hold". Only the tag header and the counts
// the tags point at are read, each after its extent is checked against the
// file's size.
std::vector<LoadedCurve> read_phu_curves(const std::filesystem::path& path);

// ---- Internal machinery, exposed for tests ----

struct PhuBytes {
    std::string data;  // raw payload bytes
    bool operator==(const PhuBytes&) const = default;
};

// A tag value: none (TY_EMPTY8, or no such tag), integer, float, text (code
// points, decoded with U+FFFD for invalid sequences) or raw bytes.
using PhuValue = std::variant<std::monostate, std::int64_t, double, std::u32string, PhuBytes>;

struct PhuTagEntry {
    std::int32_t index;  // -1 for the whole file, else the curve (element) number
    std::uint32_t type;  // one of the TY_* codes
    PhuValue value;
};

// Identifier -> every entry of that identifier, in file order.
using PhuTagTable = std::map<std::string, std::vector<PhuTagEntry>, std::less<>>;

struct PhuTags {
    std::string version;     // format version text of the preamble (UTF-8)
    PhuTagTable tags;
    std::int64_t header_end; // byte position right after the Header_End record (and its payload)
};

namespace internal {

// Parses the preamble and the tag list of the whole file `raw`.
PhuTags _parse_phu_tags(std::string_view raw, const std::filesystem::path& path);

// Whole-file lookup: the first entry with index -1, else the first entry; the
// default (none unless given) only when the name has no entry at all.
PhuValue _tag_value(const PhuTagTable& tags, std::string_view name, const PhuValue& fallback = {});

// Per-curve lookup: the first entry with index == curve_index, else the first
// with index -1, else (curve 0 only) the only entry of the name; else none.
PhuValue _curve_tag_value(const PhuTagTable& tags, std::string_view name, std::int64_t curve_index);

// Number of curves, at least 1 (else throws).
std::int64_t _curve_count_from_tags(const PhuTagTable& tags, const std::filesystem::path& path);

// Bin count of a curve, at least 1 (else throws).
std::int64_t _curve_bins(const PhuTagTable& tags, std::int64_t curve_index, const std::filesystem::path& path);

}  // namespace internal

}  // namespace velorin::histogram_file_io
