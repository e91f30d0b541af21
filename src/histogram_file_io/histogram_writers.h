// SPDX-License-Identifier: MIT
// Writers for the four histogram formats the readers of this module (and the
// marker reader of the backend) read back: PicoQuant PHU (any number of
// curves), PicoHarp 300 PHD v2.0 (one curve), PicoQuant marker ASCII (one
// curve) and generic two-column ASCII (one curve). Used by the decay
// simulator and by the self-test's sample files.
//
// Every writer resolves the path like the readers ("~" expanded, made
// absolute), builds the whole file in memory and writes it through the safe
// replacement (common/file_replacement.h): a failed write keeps the file that
// was there. Errors: InvalidValueError for data the format cannot hold
// (message begins with the path and ": "); FileAccessError with the platform's
// reason when the file cannot be created or written (no permission, a full
// disk), MissingFileError for a missing folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velorin::histogram_file_io {

// One curve to write.
struct HistogramCurve {
    std::vector<double> counts;  // counts per bin; binary formats need whole numbers 0..4294967295
    double bin_width_ns = 0.0;   // ns per bin, finite and > 0
};

// The four formats, by the names the command line uses.
enum class HistogramFileFormat {
    phu,      // PicoQuant PHU, 32-bit counts, ".phu"
    phd,      // PicoHarp 300 PHD v2.0, 32-bit counts, float32 resolution, ".phd"
    marker,   // PicoQuant ASCII export with marker lines, ".dat"
    generic,  // two columns "time_ns<TAB>counts", ".txt"
    ptu,      // PicoQuant PTU with generic T3 photon records (one photon per count), ".ptu"
};

// "phu", "phd", "marker", "generic".
std::string_view format_name(HistogramFileFormat format);
// The usual file extension of the format, dot included.
std::string_view format_extension(HistogramFileFormat format);

// PHU with one record per curve, in order. `hardware` becomes the HW_Type tag
// (omitted when empty, so the readers report "PicoQuant PHU"); `comment` the
// File_Comment tag (omitted when empty). The per-curve resolution in seconds
// is chosen so that the reader's seconds × 1e9 gives `bin_width_ns` back
// exactly. Throws InvalidValueError for no curves, a curve without bins, a
// bad bin width or a count a 32-bit bin cannot hold.
void write_phu(const std::filesystem::path& path, const std::vector<HistogramCurve>& curves,
               std::string_view hardware = {}, std::string_view comment = {});

// The bytes write_phu writes (same checks; `path` only names the file in messages).
std::string phu_file_bytes(const std::filesystem::path& path, const std::vector<HistogramCurve>& curves,
                           std::string_view hardware = {}, std::string_view comment = {});

// PHD: 864-byte PicoHarp 300 v2.0 header (one curve, one board, 32-bit
// records), then the counts as unsigned 32-bit integers. The bin width is
// stored as a 32-bit float (as the instrument does), so it reads back widened
// from float: 0.128 becomes 0.12800000607967377. `comment` goes into the
// header's 256-byte comment field, cut to 255 bytes. Throws
// InvalidValueError for no bins, a count a 32-bit bin cannot hold, or a bin
// width whose float is not strictly between 0 and 1000000 ns.
void write_phd(const std::filesystem::path& path, const HistogramCurve& curve, std::string_view comment = {});

// Marker ASCII: a header of marker lines ("#channels per curve", "#ns/channel"
// with the shortest text that reads back as the same double) and "#counts"
// followed by one count per line. Throws InvalidValueError for no bins, a bad
// bin width, or a negative or non-finite count.
void write_marker_ascii(const std::filesystem::path& path, const HistogramCurve& curve);

// Generic two-column ASCII: a title line "time_ns<TAB>counts", then one row per
// bin, time i × bin width (shortest round-trip text) and the count. The
// reader infers the bin width from the time column; rounding of the products
// makes it come back within about bins × 1e-16 of the written one, relative. Throws InvalidValueError for fewer than two bins, a bad
// bin width or a non-finite count.
void write_generic_ascii(const std::filesystem::path& path, const HistogramCurve& curve);

// One curve in the given format (a PHU file with one curve; `comment` is used
// by PHU and PHD only).
void write_histogram(const std::filesystem::path& path, HistogramFileFormat format, const HistogramCurve& curve,
                     std::string_view comment = {});

namespace internal {
// The resolution in seconds whose product with 1e9 (as the PHU and PTU readers
// compute it) is exactly `bin_width_ns`, when one of the doubles next to
// bin_width / 1e9 has that property; else bin_width / 1e9 itself.
double resolution_seconds(double bin_width_ns);
}  // namespace internal

// Value of a fixed-size PHU tag: none (TY_EMPTY8), an integer or a real.
using PhuTagValue = std::variant<std::monostate, std::int64_t, double>;

namespace internal {

// One 48-byte PHU tag record: identifier (ASCII, NUL-padded to 32 bytes),
// index (int32), type code (uint32), 8 value bytes: zeros for TY_EMPTY8, an
// int64 for TY_INT8, a float64 for TY_FLOAT8. Any other type code fails with
// InvalidValueError "Unsupported self-test PHU tag type: {tag_type}" (decimal).
// An identifier longer than 32 bytes fails with InvalidValueError; a value of
// the wrong kind (none for TY_INT8 or TY_FLOAT8, a fractional real for
// TY_INT8) with TypeError. An integer for TY_FLOAT8 is stored as a real.
std::string _phu_fixed_tag(std::string_view name, std::int32_t index, std::uint32_t tag_type,
                           const PhuTagValue& value = {});

// A TY_ANSISTRING tag record with index -1: 48 bytes whose value is the
// payload length (the UTF-8 text plus one NUL, as int64), then the payload
// padded with zero bytes to a multiple of 8.
std::string _phu_string_tag(std::string_view name, std::string_view value);

}  // namespace internal

}  // namespace velorin::histogram_file_io
