// SPDX-License-Identifier: MIT
#include "histogram_file_io/phd_reader.h"

#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/format.h"
#include "common/quoting.h"
#include "common/paths.h"
#include "histogram_file_io/binary_fields.h"
#include "histogram_file_io/curve_index.h"
#include "histogram_file_io/file_bytes.h"

namespace velorin::histogram_file_io {

namespace {

using internal::read_le;

// What the file-wide header says, checked in the documented order.
struct PhdLayout {
    std::int64_t curves;
};

PhdLayout check_file_header(std::string_view bytes, std::uint64_t file_size, const std::string& where) {
    // Checks run in a fixed order and the first failure throws. The size check must come first:
    // read_headers returns an empty string for a file shorter than the fixed header, and every
    // later read of `bytes` assumes that header is present.
    if (file_size < PHD_HEADER_SIZE) throw InvalidValueError(where + ": truncated PicoHarp PHD header");
    if (bytes.substr(0, PHD_IDENT_AREA_SIZE).find("PicoHarp 300") == std::string_view::npos) {
        throw InvalidValueError(where + ": unsupported PHD header (PicoHarp 300 not found)");
    }
    const std::string version = internal::ascii_field(bytes.substr(PHD_VERSION_OFFSET, 6));
    if (!version.starts_with("2.0")) {
        throw InvalidValueError(velorin::format("{}: unsupported PicoHarp PHD version {}", where, quoted_text(version)));
    }
    // The count is widened to 64 bits, so `number_of_curves - 1` cannot overflow. Example: a
    // 1208-byte file leaves (1208 - 864) / 172 = 2 spare curve headers, so it may declare 1 to 3
    // curves.
    const std::int64_t number_of_curves = read_le<std::int32_t>(bytes, PHD_NUMBER_OF_CURVES_OFFSET);
    // Curve k's header is the 172 bytes ending at 864 + 172 k: they must all lie in the file.
    if (number_of_curves < 1 ||
        static_cast<std::uint64_t>(number_of_curves - 1) > (file_size - PHD_HEADER_SIZE) / PHD_CURVE_HEADER_SIZE) {
        throw InvalidValueError(velorin::format(
            "{}: the PHD file declares {} curves, which its header cannot hold", where, number_of_curves));
    }
    // Only 32-bit records on a single board are accepted, whatever the curve count.
    const auto bits_per_record = read_le<std::int32_t>(bytes, PHD_BITS_PER_RECORD_OFFSET);
    const auto number_of_boards = read_le<std::int32_t>(bytes, PHD_NUMBER_OF_BOARDS_OFFSET);
    if (bits_per_record != 32 || number_of_boards != 1) {
        throw InvalidValueError(velorin::format("{}: unsupported PHD layout ({} bits/record, {} boards)", where,
                                                bits_per_record, number_of_boards));
    }
    // On return, every declared curve header lies inside `bytes`, which phd_curve relies on.
    return {number_of_curves};
}

// Curve `k` of a file whose header `bytes` holds every curve header.
LoadedCurve phd_curve(const internal::FileReader& file, std::string_view bytes, const PhdLayout& layout,
                           std::int64_t k, const std::string& where) {
    // Each curve's fields sit at curve 0's offsets plus this shift. Example: curve 2 shifts by 344
    // bytes, so its resolution is read at byte 1128.
    const std::size_t shift = static_cast<std::size_t>(k) * PHD_CURVE_HEADER_SIZE;
    // Curve 0 adds no suffix, so single-curve files keep the shorter messages.
    const std::string which = k == 0 ? std::string() : velorin::format(" of curve {}", k);
    // The float32 is widened to double exactly, with no rounding to a decimal value.
    const double resolution = static_cast<double>(read_le<float>(bytes, PHD_RESOLUTION_OFFSET + shift));
    // Only widths strictly between 0 and 1,000,000 ns pass; NaN and infinities are rejected before
    // the range test.
    if (!std::isfinite(resolution) || !(resolution > 0.0 && resolution < 1000000.0)) {
        throw InvalidValueError(where + ": invalid resolution in the PicoHarp curve header" + which);
    }
    const std::int64_t channels = read_le<std::int32_t>(bytes, PHD_CHANNELS_OFFSET + shift);
    const std::int64_t data_offset = read_le<std::int32_t>(bytes, PHD_DATA_OFFSET_OFFSET + shift);
    // The counts may not overlap any curve header. Example: with 3 curves the headers end at 864 +
    // 2 × 172 = 1208, so a data offset of 1200 is rejected.
    const auto headers_end = static_cast<std::int64_t>(PHD_HEADER_SIZE + (layout.curves - 1) * PHD_CURVE_HEADER_SIZE);
    if (channels < 1 || data_offset < headers_end) {
        throw InvalidValueError(where + ": invalid PicoHarp curve header" + which);
    }
    // Both are below 2^31, so the end fits in 64 bits without overflow.
    if (data_offset + 4 * channels > static_cast<std::int64_t>(file.size())) {
        throw InvalidValueError(velorin::format("{}: truncated PHD histogram ({} bins at byte offset {})", where,
                                                channels, data_offset));
    }
    // Only this curve's counts are read from disk, 4 bytes per bin, after the bounds check above.
    const std::string raw = file.read_at(static_cast<std::uint64_t>(data_offset), static_cast<std::size_t>(4 * channels));
    std::vector<double> counts(static_cast<std::size_t>(channels));
    // Every uint32 count converts to double without loss.
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<double>(read_le<std::uint32_t>(raw, 4 * i));

    LoadedCurve payload;
    payload.counts = std::move(counts);
    payload.channels_declared = channels;
    payload.bin_width_ns = resolution;
    payload.source_format = "PicoHarp 300 PHD";
    payload.curve_index = k;
    payload.curve_count = layout.curves;
    // The routing channel and sync rate come from the same shifted curve header as the resolution.
    payload.channel = read_le<std::int32_t>(bytes, PHD_ROUTING_CHANNEL_OFFSET + shift);
    payload.excitation_period_ns =
        internal::sync_period_ns(static_cast<double>(read_le<std::int32_t>(bytes, PHD_SYNC_RATE_OFFSET + shift)));
    return payload;
}

// The fixed header plus every curve header; nothing of the counts.
std::string read_headers(const internal::FileReader& file) {
    // A file shorter than the fixed header yields an empty string, so check_file_header reports
    // the truncation.
    const std::uint64_t size = file.size();
    if (size < PHD_HEADER_SIZE) return {};
    std::string head = file.read_at(0, PHD_HEADER_SIZE);
    const std::int64_t curves = read_le<std::int32_t>(head, PHD_NUMBER_OF_CURVES_OFFSET);
    // This is the same bound as in check_file_header. An out-of-range or non-positive count reads
    // only the fixed header and is rejected there. A count of 1 needs nothing more.
    if (curves > 1 && static_cast<std::uint64_t>(curves - 1) <= (size - PHD_HEADER_SIZE) / PHD_CURVE_HEADER_SIZE) {
        head += file.read_at(PHD_HEADER_SIZE, static_cast<std::size_t>(curves - 1) * PHD_CURVE_HEADER_SIZE);
    }
    return head;
}

}  // namespace

// The header facts are checked before the curve index, so a bad file is reported as such even when
// the index is also bad.
LoadedCurve read_phd(const std::filesystem::path& path, std::int64_t curve_index) {
    const std::filesystem::path resolved = resolve_path(path);
    const std::string where = internal::message_path(resolved);
    const internal::FileReader file(resolved);
    const std::string bytes = read_headers(file);
    const PhdLayout layout = check_file_header(bytes, file.size(), where);
    internal::_validate_curve_index(curve_index, layout.curves, resolved);
    LoadedCurve curve = phd_curve(file, bytes, layout, curve_index, where);
    // phd_curve does not set the path, so both entry points store the resolved path here.
    curve.path = resolved;
    return curve;
}

// All curves share a single read of the headers. Each curve reads its own counts, and the first
// invalid curve aborts the whole list.
std::vector<LoadedCurve> read_phd_curves(const std::filesystem::path& path) {
    const std::filesystem::path resolved = resolve_path(path);
    const std::string where = internal::message_path(resolved);
    const internal::FileReader file(resolved);
    const std::string bytes = read_headers(file);
    const PhdLayout layout = check_file_header(bytes, file.size(), where);
    std::vector<LoadedCurve> curves;
    for (std::int64_t k = 0; k < layout.curves; ++k) {
        curves.push_back(phd_curve(file, bytes, layout, k, where));
        curves.back().path = resolved;
    }
    return curves;
}

}  // namespace velorin::histogram_file_io
