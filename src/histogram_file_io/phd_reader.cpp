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

HistogramPayload read_phd(const std::filesystem::path& path, std::int64_t curve_index) {
    using internal::read_le;
    const std::filesystem::path resolved = resolve_path(path);
    const std::string where = internal::message_path(resolved);
    const std::string raw = internal::read_file_bytes(resolved);
    const std::string_view bytes = raw;

    if (bytes.size() < PHD_HEADER_SIZE) throw InvalidValueError(where + ": truncated PicoHarp PHD header");
    if (bytes.substr(0, PHD_IDENT_AREA_SIZE).find("PicoHarp 300") == std::string_view::npos) {
        throw InvalidValueError(where + ": unsupported PHD header (PicoHarp 300 not found)");
    }
    const std::string version = internal::ascii_field(bytes.substr(PHD_VERSION_OFFSET, 6));
    if (!version.starts_with("2.0")) {
        throw InvalidValueError(velorin::format("{}: unsupported PicoHarp PHD version {}", where, quoted_text(version)));
    }
    const auto number_of_curves = read_le<std::int32_t>(bytes, PHD_NUMBER_OF_CURVES_OFFSET);
    if (number_of_curves != 1) {
        throw InvalidValueError(velorin::format(
            "{}: this GUI supports single-curve PHD files; the file declares {} curves", where, number_of_curves));
    }
    const auto bits_per_record = read_le<std::int32_t>(bytes, PHD_BITS_PER_RECORD_OFFSET);
    const auto number_of_boards = read_le<std::int32_t>(bytes, PHD_NUMBER_OF_BOARDS_OFFSET);
    if (bits_per_record != 32 || number_of_boards != 1) {
        throw InvalidValueError(velorin::format("{}: unsupported PHD layout ({} bits/record, {} boards)", where,
                                                bits_per_record, number_of_boards));
    }
    _validate_curve_index(curve_index, 1, resolved);

    const double resolution = static_cast<double>(read_le<float>(bytes, PHD_RESOLUTION_OFFSET));
    if (!std::isfinite(resolution) || !(resolution > 0.0 && resolution < 1000000.0)) {
        throw InvalidValueError(where + ": invalid resolution in the PicoHarp curve header");
    }
    const std::int64_t channels = read_le<std::int32_t>(bytes, PHD_CHANNELS_OFFSET);
    const std::int64_t data_offset = read_le<std::int32_t>(bytes, PHD_DATA_OFFSET_OFFSET);
    if (channels < 1 || data_offset < static_cast<std::int64_t>(PHD_HEADER_SIZE)) {
        throw InvalidValueError(where + ": invalid PicoHarp curve header");
    }
    // Both are below 2^31, so the end fits in 64 bits without overflow.
    if (data_offset + 4 * channels > static_cast<std::int64_t>(bytes.size())) {
        throw InvalidValueError(velorin::format("{}: truncated PHD histogram ({} bins at byte offset {})", where,
                                                channels, data_offset));
    }

    std::vector<double> counts(static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] = static_cast<double>(read_le<std::uint32_t>(bytes, static_cast<std::size_t>(data_offset) + 4 * i));
    }
    HistogramPayload payload;
    payload.counts = std::move(counts);
    payload.channels_declared = channels;
    payload.bin_width_ns = resolution;
    payload.source_format = "PicoHarp 300 PHD";
    return payload;
}

}  // namespace velorin::histogram_file_io
