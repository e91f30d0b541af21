// SPDX-License-Identifier: MIT
#include "histogram_file_io/histogram_writers.h"

#include "histogram_file_io/ptu_reader.h"
#include "histogram_file_io/ptu_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>

#include "common/errors.h"
#include "common/file_replacement.h"
#include "common/format.h"
#include "common/paths.h"
#include "histogram_file_io/file_bytes.h"
#include "histogram_file_io/phu_tag_types.h"

namespace velorin::histogram_file_io {

namespace {

// Largest value a 32-bit bin holds, 2^32 - 1. It is exact as a double, so the range test in
// whole_counts loses nothing.
constexpr double MAX_UINT32_COUNT = 4294967295.0;
// Size of the fixed PHD header. The counts start right after it, and write_phd also stores this
// size as the curve's data offset.
constexpr std::size_t PHD_HEADER_SIZE = 864;

// Writes `value` into existing bytes, lowest byte first, whatever the host byte order. A 4-byte
// type is copied into a uint32 first, so float and int32 share the shift loop. Only 4- and 8-byte
// types compile. The string must already hold offset + sizeof(T) bytes. For example, int32 -1
// gives FF FF FF FF and uint32 258 gives 02 01 00 00.
template <typename T>
void put_le(std::string& bytes, std::size_t offset, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::uint64_t bits = 0;
    if constexpr (sizeof(T) == 4) {
        std::uint32_t narrow = 0;
        std::memcpy(&narrow, &value, 4);
        bits = narrow;
    } else {
        static_assert(sizeof(T) == 8);
        std::memcpy(&bits, &value, 8);
    }
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[offset + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
}

// Grows the string by sizeof(T) before calling put_le, which never grows it, so the bytes put_le
// writes always exist.
template <typename T>
void append_le(std::string& bytes, T value) {
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof(T));
    put_le(bytes, at, value);
}

// Text into a fixed, NUL-padded field, cut so that at least one NUL remains
// when `keep_nul` is set.
void put_text(std::string& bytes, std::size_t offset, std::size_t size, std::string_view text, bool keep_nul = true) {
    // Relies on the field being zero-filled already: uncopied bytes stay NUL, and nothing is
    // padded here. "2.0" in a 6-byte field copies 3 bytes. A 300-byte comment in a 256-byte field
    // with keep_nul copies 255 bytes.
    const std::size_t room = keep_nul ? size - 1 : size;
    const std::size_t n = std::min(room, text.size());
    if (n > 0) std::memcpy(bytes.data() + offset, text.data(), n);  // an empty view may hold a null pointer
}

// Every validation error goes through here, so each message starts with the path followed by ": ".
[[noreturn]] void fail(const std::filesystem::path& path, const std::string& reason) {
    throw InvalidValueError(internal::message_path(path) + ": " + reason);
}

void check_bin_width(const std::filesystem::path& path, double bin_width_ns) {
    // The negated form also rejects NaN and infinity. Any finite positive width passes; the
    // narrower PHD float limit is checked in write_phd.
    if (!std::isfinite(bin_width_ns) || bin_width_ns <= 0.0) {
        fail(path, "bin width must be finite and greater than 0 ns, got " + repr(bin_width_ns));
    }
}

// `minimum` is 1 for the binary and marker formats and 2 for generic ASCII, whose reader takes the
// width from a time step.
void check_not_empty(const std::filesystem::path& path, const HistogramCurve& curve, std::size_t minimum) {
    if (curve.counts.size() < minimum) {
        fail(path, velorin::format("a histogram needs at least {} bin{}, got {}", minimum, minimum == 1 ? "" : "s",
                                   curve.counts.size()));
    }
}

// The unsigned 32-bit counts of a binary format.
std::vector<std::uint32_t> whole_counts(const std::filesystem::path& path, const HistogramCurve& curve) {
    std::vector<std::uint32_t> out;
    out.reserve(curve.counts.size());
    for (std::size_t i = 0; i < curve.counts.size(); ++i) {
        const double c = curve.counts[i];
        // Written as a negation so that NaN, for which every comparison is false, is rejected too.
        // 2.5 fails the floor test, 4294967296 fails the upper bound, and -1 fails the lower
        // bound.
        if (!(c >= 0.0 && c <= MAX_UINT32_COUNT && c == std::floor(c))) {
            fail(path, velorin::format("counts must be whole numbers from 0 to 4294967295; bin {} holds {}", i,
                                       repr(c)));
        }
        // Exact, because the check above allows only whole values in the uint32 range.
        out.push_back(static_cast<std::uint32_t>(c));
    }
    return out;
}

// A count as text: an integer without a decimal point when it is one.
std::string count_text(double c) {
    // 9007199254740992 is 2^53. Below it, a whole double prints with {:.0f} as a plain integer,
    // negatives included: 12.0 gives "12" and -3.0 gives "-3". Anything else, such as 12.5, uses
    // repr.
    if (c == std::floor(c) && std::fabs(c) < 9007199254740992.0) return velorin::format("{:.0f}", c);
    return repr(c);
}

// Whole files only: a failed write keeps the file that was there.
void write_bytes(const std::filesystem::path& resolved, std::string_view bytes) {
    // The whole file is handed over at once, so there is never a partly written file under the
    // target name.
    replace_file_contents(resolved, bytes);
}

}  // namespace

// Tests bin_width/1e9 and then up to three doubles below it, then the same value and up to three
// above it. It returns the first one whose product with 1e9 equals bin_width_ns exactly. If none
// does, it returns the plain quotient, and the reader gets a width within rounding of the
// original.
double internal::resolution_seconds(double bin_width_ns) {
    const double first = bin_width_ns / 1.0e9;
    double candidate = first;
    for (int step = 0; step < 4; ++step) {
        if (candidate * 1.0e9 == bin_width_ns) return candidate;
        candidate = std::nextafter(candidate, 0.0);
    }
    candidate = first;
    for (int step = 0; step < 4; ++step) {
        if (candidate * 1.0e9 == bin_width_ns) return candidate;
        candidate = std::nextafter(candidate, std::numeric_limits<double>::infinity());
    }
    return first;
}

namespace {

using internal::resolution_seconds;

// PicoHarp range number: the bin width is 4 ps × 2^range for range 0..7.
std::int32_t picoharp_range(float resolution_ns) {
    // Compares in float, as the width is stored. Range 0 is 0.004 ns, 3 is 0.032 ns and 7 is 0.512
    // ns. 0.128 = 0.004 × 2^5 gives range 5. Any other width gets range 0, while the exact float
    // resolution is still written separately at offsets 584 and 784.
    for (std::int32_t range = 0; range < 8; ++range) {
        if (resolution_ns == static_cast<float>(0.004 * std::ldexp(1.0, range))) return range;
    }
    return 0;
}

}  // namespace

// Each enumerator has its own case. The trailing return is reached only for a value outside the
// enumerators.
std::string_view format_name(HistogramFileFormat format) {
    switch (format) {
        case HistogramFileFormat::phu: return "phu";
        case HistogramFileFormat::phd: return "phd";
        case HistogramFileFormat::marker: return "marker";
        case HistogramFileFormat::generic: return "generic";
        case HistogramFileFormat::ptu: return "ptu";
    }
    return "phu";
}

std::string_view format_extension(HistogramFileFormat format) {
    switch (format) {
        case HistogramFileFormat::phu: return ".phu";
        case HistogramFileFormat::phd: return ".phd";
        case HistogramFileFormat::marker: return ".dat";
        case HistogramFileFormat::generic: return ".txt";
        case HistogramFileFormat::ptu: return ".ptu";
    }
    return ".phu";
}

std::string internal::_phu_fixed_tag(std::string_view name, std::int32_t index, std::uint32_t tag_type,
                           const PhuTagValue& value) {
    // Only the three fixed-size types are built here; strings go through _phu_string_tag.
    if (tag_type != TY_EMPTY8 && tag_type != TY_INT8 && tag_type != TY_FLOAT8) {
        throw InvalidValueError(velorin::format("Unsupported self-test PHU tag type: {}", tag_type));
    }
    // Exactly 32 bytes is allowed. put_text is then called with keep_nul false, so such an
    // identifier fills the field with no NUL.
    if (name.size() > PHU_TAG_IDENT_SIZE) {
        throw InvalidValueError(velorin::format("PHU tag identifier '{}' is longer than {} bytes", name,
                                                PHU_TAG_IDENT_SIZE));
    }
    // Zero-filled, so identifier padding is NUL and a TY_EMPTY8 record's value bytes stay 0.
    std::string record(PHU_TAG_RECORD_SIZE, '\0');
    put_text(record, 0, PHU_TAG_IDENT_SIZE, name, false);
    // Record layout: identifier at 0, int32 index at 32, uint32 type at 36, 8 value bytes at 40.
    put_le(record, 32, index);
    put_le(record, 36, tag_type);
    if (tag_type == TY_INT8) {
        std::int64_t v = 0;
        // An int64 is stored as is. A real is accepted only when it is whole and below 9.2e18 in
        // magnitude, which is under 2^63, so the cast is defined. 3.0 gives 3, while 3.5 or no
        // value throws TypeError.
        if (const auto* i = std::get_if<std::int64_t>(&value)) {
            v = *i;
        } else if (const auto* d = std::get_if<double>(&value);
                   d != nullptr && *d == std::floor(*d) && std::fabs(*d) < 9.2e18) {
            v = static_cast<std::int64_t>(*d);
        } else {
            throw TypeError(velorin::format("PHU tag '{}' of type TY_INT8 needs a whole-number value", name));
        }
        put_le(record, 40, v);
    } else if (tag_type == TY_FLOAT8) {
        double v = 0.0;
        if (const auto* d = std::get_if<double>(&value)) {
            v = *d;
        } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
            // Integers above 2^53 in magnitude round to the nearest double here.
            v = static_cast<double>(*i);
        } else {
            throw TypeError(velorin::format("PHU tag '{}' of type TY_FLOAT8 needs a value", name));
        }
        put_le(record, 40, v);
    }
    return record;
}

std::string internal::_phu_string_tag(std::string_view name, std::string_view value) {
    if (name.size() > PHU_TAG_IDENT_SIZE) {
        throw InvalidValueError(velorin::format("PHU tag identifier '{}' is longer than {} bytes", name,
                                                PHU_TAG_IDENT_SIZE));
    }
    // The stored length counts the NUL but not the padding. "Velorin" (7 bytes) gives payload 8
    // and padded 8. An 8-byte text gives payload 9 and padded 16. An empty text gives payload 1
    // and 8 zero bytes.
    const std::size_t payload = value.size() + 1;  // NUL included
    const std::size_t padded = (payload + 7) / 8 * 8;
    std::string record(PHU_TAG_RECORD_SIZE + padded, '\0');
    put_text(record, 0, PHU_TAG_IDENT_SIZE, name, false);
    put_le(record, 32, std::int32_t{-1});
    put_le(record, 36, TY_ANSISTRING);
    put_le(record, 40, static_cast<std::int64_t>(payload));
    // Skipped for an empty view, whose data pointer may be null. The NUL and the padding come from
    // the zero fill.
    if (!value.empty()) std::memcpy(record.data() + PHU_TAG_RECORD_SIZE, value.data(), value.size());
    return record;
}

std::string phu_file_bytes(const std::filesystem::path& path, const std::vector<HistogramCurve>& curves,
                           std::string_view hardware, std::string_view comment) {
    // Every curve is checked and converted before any bytes are built, so a bad curve anywhere
    // throws before anything is written.
    if (curves.empty()) fail(path, "a PHU file needs at least one curve");
    std::vector<std::vector<std::uint32_t>> counts;
    for (const auto& curve : curves) {
        check_not_empty(path, curve, 1);
        check_bin_width(path, curve.bin_width_ns);
        counts.push_back(whole_counts(path, curve));
    }

    // Zero-filled preamble with the magic and version text, each in an 8-byte field that keeps a
    // trailing NUL.
    std::string header(PHU_PREAMBLE_SIZE, '\0');
    put_text(header, 0, 8, "PQHISTO");
    put_text(header, 8, 8, "1.0");
    if (!comment.empty()) header += internal::_phu_string_tag("File_Comment", comment);
    header += internal::_phu_string_tag("CreatorSW_Name", "Velorin");
    header += internal::_phu_fixed_tag("HistoResult_NumberOfCurves", -1, TY_INT8, static_cast<std::int64_t>(curves.size()));
    header += internal::_phu_fixed_tag("HistoResult_BitsPerBin", -1, TY_INT8, std::int64_t{32});
    if (!hardware.empty()) header += internal::_phu_string_tag("HW_Type", hardware);

    // Every curve's tags have a fixed size, so the data offsets are known up front.
    constexpr std::size_t TAGS_PER_CURVE = 4;
    // Sum of the tags already built, four fixed records per curve and the Header_End record. With
    // record size R and two curves, this adds 9R to the current header size. If a per-curve tag is
    // added to the loop, TAGS_PER_CURVE must change, or every DataOffset will point into the
    // header.
    const std::size_t header_end = header.size() + curves.size() * TAGS_PER_CURVE * PHU_TAG_RECORD_SIZE +
                                   PHU_TAG_RECORD_SIZE;  // Header_End
    std::size_t offset = header_end;
    for (std::size_t i = 0; i < curves.size(); ++i) {
        const auto index = static_cast<std::int32_t>(i);
        header += internal::_phu_fixed_tag("HistResDscr_CurveIndex", index, TY_INT8, static_cast<std::int64_t>(i));
        header += internal::_phu_fixed_tag("HistResDscr_HistogramBins", index, TY_INT8,
                                 static_cast<std::int64_t>(counts[i].size()));
        header += internal::_phu_fixed_tag("HistResDscr_MDescResolution", index, TY_FLOAT8,
                                 resolution_seconds(curves[i].bin_width_ns));
        header += internal::_phu_fixed_tag("HistResDscr_DataOffset", index, TY_INT8, static_cast<std::int64_t>(offset));
        // Four bytes per 32-bit count. Curve 0 with 100 bins at offset E puts curve 1 at E + 400.
        offset += counts[i].size() * 4;
    }
    header += internal::_phu_fixed_tag("Header_End", -1, TY_EMPTY8);

    // After the loop, `offset` is the end of the last curve's data, and that is the final file
    // size.
    std::string bytes = std::move(header);
    bytes.reserve(offset);
    // Appended in curve order, the same order the DataOffset values were assigned in.
    for (const auto& curve_counts : counts) {
        for (const std::uint32_t c : curve_counts) append_le(bytes, c);
    }
    return bytes;
}

void write_phu(const std::filesystem::path& path, const std::vector<HistogramCurve>& curves,
               std::string_view hardware, std::string_view comment) {
    const auto resolved = resolve_path(path);
    // The resolved path names the file both in error messages and for the write. Since
    // phu_file_bytes does every check, nothing is written when one fails.
    write_bytes(resolved, phu_file_bytes(resolved, curves, hardware, comment));
}

void write_phd(const std::filesystem::path& path, const HistogramCurve& curve, std::string_view comment) {
    const auto resolved = resolve_path(path);
    check_not_empty(resolved, curve, 1);
    check_bin_width(resolved, curve.bin_width_ns);
    // The width narrows to float32, as the format stores it. A tiny positive width such as 1e-50
    // rounds to 0 here and is refused below.
    const auto resolution = static_cast<float>(curve.bin_width_ns);
    if (!(resolution > 0.0f && resolution < 1.0e6f)) {
        fail(resolved, "a PHD bin width must lie strictly between 0 and 1000000 ns, got " + repr(curve.bin_width_ns));
    }
    // At most 536870911 bins, so the data size in bytes (4 × channels) and the int32 channel count
    // both fit in int32.
    if (curve.counts.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
        fail(resolved, velorin::format("a PHD curve holds at most {} bins", std::numeric_limits<std::int32_t>::max() / 4));
    }
    const std::vector<std::uint32_t> counts = whole_counts(resolved, curve);
    // int64 sum: 536870911 × 4294967295 is about 2.3e18, below the int64 limit.
    std::int64_t integral = 0;
    for (const std::uint32_t c : counts) integral += c;
    const std::int32_t range = picoharp_range(resolution);
    const auto channels = static_cast<std::int32_t>(counts.size());

    // Zero-filled, so every header field not written below stays 0.
    std::string bytes(PHD_HEADER_SIZE, '\0');
    // Text header.
    put_text(bytes, 0, 16, "PicoHarp 300");
    put_text(bytes, 16, 6, "2.0");
    put_text(bytes, 22, 18, "Velorin");
    bytes[70] = '\r';
    bytes[71] = '\n';
    // The comment is cut to 255 bytes, leaving at least one NUL.
    put_text(bytes, 72, 256, comment);
    // Binary header: one curve of 32-bit records from one board, histogramming mode.
    put_le(bytes, 328, std::int32_t{1});   // number of curves
    put_le(bytes, 332, std::int32_t{32});  // bits per record
    put_le(bytes, 336, std::int32_t{1});   // routing channels
    put_le(bytes, 340, std::int32_t{1});   // number of boards
    put_le(bytes, 352, std::int32_t{1});   // sub-mode
    put_le(bytes, 356, range);
    // Eight display-curve slots of 8 bytes from offset 400: the curve number at +0 and a 1 at +4.
    for (std::int32_t i = 0; i < 8; ++i) {  // display curves: each mapped to itself and shown
        put_le(bytes, 400 + 8 * static_cast<std::size_t>(i), i);
        put_le(bytes, 404 + 8 * static_cast<std::size_t>(i), std::int32_t{1});
    }
    put_le(bytes, 504, std::int32_t{1});  // repeats per curve
    // Board header.
    put_text(bytes, 536, 16, "PicoHarp 300");
    put_text(bytes, 552, 8, "2.0");
    put_le(bytes, 564, std::int32_t{1});  // sync divider
    put_le(bytes, 584, resolution);
    // Curve header.
    put_le(bytes, 692, std::int32_t{0});  // curve index
    put_text(bytes, 700, 16, "PicoHarp 300");
    put_text(bytes, 716, 8, "2.0");
    put_le(bytes, 728, std::int32_t{1});  // sync divider
    put_le(bytes, 764, std::int32_t{1});  // sub-mode
    put_le(bytes, 780, range);
    put_le(bytes, 784, resolution);
    // Number of bins in the curve header.
    put_le(bytes, 788, channels);
    put_le(bytes, 816, integral);
    // Points just past the header, which is where the counts are appended.
    put_le(bytes, 828, static_cast<std::int32_t>(PHD_HEADER_SIZE));  // data offset

    bytes.reserve(PHD_HEADER_SIZE + 4 * counts.size());
    for (const std::uint32_t c : counts) append_le(bytes, c);
    write_bytes(resolved, bytes);
}

void write_marker_ascii(const std::filesystem::path& path, const HistogramCurve& curve) {
    const auto resolved = resolve_path(path);
    check_not_empty(resolved, curve, 1);
    check_bin_width(resolved, curve.bin_width_ns);
    // Unlike the binary formats, fractional counts are allowed here; only NaN, infinity and
    // negative values are refused.
    for (std::size_t i = 0; i < curve.counts.size(); ++i) {
        const double c = curve.counts[i];
        if (!std::isfinite(c) || c < 0.0) {
            fail(resolved, velorin::format("counts must be finite and non-negative; bin {} holds {}", i, repr(c)));
        }
    }
    // Each value goes on the line after its marker, because the marker reader takes the first
    // non-blank line after a marker as its value.
    std::string text = "#Velorin histogram export\n";
    text += velorin::format("#channels per curve\n{}\n", curve.counts.size());
    text += "#display curve no.\n0\n";
    text += velorin::format("#ns/channel\n{}\n", repr(curve.bin_width_ns));
    text += "#counts\n";
    // One count per line after "#counts". The reader counts rows up to the first "#" line or the
    // end of the file.
    for (const double c : curve.counts) {
        text += count_text(c);
        text += '\n';
    }
    write_bytes(resolved, text);
}

void write_generic_ascii(const std::filesystem::path& path, const HistogramCurve& curve) {
    const auto resolved = resolve_path(path);
    check_not_empty(resolved, curve, 2);
    check_bin_width(resolved, curve.bin_width_ns);
    // Negative counts are allowed here, since the generic reader keeps negative and fractional
    // values.
    for (std::size_t i = 0; i < curve.counts.size(); ++i) {
        if (!std::isfinite(curve.counts[i])) {
            fail(resolved, velorin::format("counts must be finite; bin {} holds {}", i, repr(curve.counts[i])));
        }
    }
    // The title has no numeric pair, so the generic reader skips it as a line before the first
    // data row.
    std::string text = "time_ns\tcounts\n";
    for (std::size_t i = 0; i < curve.counts.size(); ++i) {
        // Times start at 0 ns, so the reader's time origin reads back as 0.
        text += repr(static_cast<double>(i) * curve.bin_width_ns);
        text += '\t';
        text += count_text(curve.counts[i]);
        text += '\n';
    }
    write_bytes(resolved, text);
}

void write_histogram(const std::filesystem::path& path, HistogramFileFormat format, const HistogramCurve& curve,
                     std::string_view comment) {
    // PHU gets one curve and no hardware tag; PTU uses generic T3 records. The marker and generic
    // writers ignore `comment`. A value outside the enumerators writes nothing.
    switch (format) {
        case HistogramFileFormat::phu: write_phu(path, {curve}, {}, comment); return;
        case HistogramFileFormat::phd: write_phd(path, curve, comment); return;
        case HistogramFileFormat::marker: write_marker_ascii(path, curve); return;
        case HistogramFileFormat::generic: write_generic_ascii(path, curve); return;
        case HistogramFileFormat::ptu: write_ptu_t3(path, {curve}, PTU_GENERIC_T3, comment); return;
    }
}

}  // namespace velorin::histogram_file_io
