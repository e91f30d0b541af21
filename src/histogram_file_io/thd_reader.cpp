// SPDX-License-Identifier: MIT
#include "histogram_file_io/thd_reader.h"

#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/quoting.h"
#include "histogram_file_io/binary_fields.h"
#include "histogram_file_io/curve_index.h"
#include "histogram_file_io/file_bytes.h"

namespace velorin::histogram_file_io {

// Reads the header and the single board block in one read and checks them. It then reads each
// curve's block separately at fixed + k·curve_size, so only one curve's bytes are held at a time
// besides the output.
std::vector<LoadedCurve> read_thd_curves(const std::filesystem::path& path) {
    using internal::read_le;
    const std::filesystem::path resolved = resolve_path(path);
    // Every error message below starts with this path text.
    const std::string where = internal::message_path(resolved);
    const internal::FileReader file(resolved);
    const std::uint64_t size = file.size();
    // 540 + 48 = 588 bytes. Curves start right after this because the board count is required to
    // be exactly 1.
    const std::size_t fixed = THD_BOARDS_OFFSET + THD_BOARD_SIZE;
    if (size < fixed) throw InvalidValueError(where + ": truncated TimeHarp THD header");
    const std::string header = file.read_at(0, fixed);
    const std::string_view bytes = header;

    // The magic text may sit anywhere in the first 16 bytes, not only at offset 0.
    if (bytes.substr(0, 16).find("TimeHarp 200") == std::string_view::npos) {
        throw InvalidValueError(where + ": unsupported THD header (TimeHarp 200 not found)");
    }
    const std::string version = internal::ascii_field(bytes.substr(THD_VERSION_OFFSET, 6));
    if (!version.starts_with("6.0")) {
        throw InvalidValueError(velorin::format("{}: unsupported TimeHarp THD version {}", where, quoted_text(version)));
    }
    // The counts are widened to 64 bits so that 4·channels and the size check below are computed
    // outside the int32 range.
    const std::int64_t channels = read_le<std::int32_t>(bytes, THD_CHANNELS_OFFSET);
    const std::int64_t curves = read_le<std::int32_t>(bytes, THD_NUMBER_OF_CURVES_OFFSET);
    const auto bits = read_le<std::int32_t>(bytes, THD_BITS_PER_CHANNEL_OFFSET);
    const auto boards = read_le<std::int32_t>(bytes, THD_NUMBER_OF_BOARDS_OFFSET);
    const auto mode = read_le<std::int32_t>(bytes, THD_MEASUREMENT_MODE_OFFSET);
    if (bits != 32 || boards != 1) {
        throw InvalidValueError(
            velorin::format("{}: unsupported THD layout ({} bits/channel, {} boards)", where, bits, boards));
    }
    if (mode != 0) {
        throw InvalidValueError(velorin::format(
            "{}: the THD file was recorded in measurement mode {} and holds no histograms", where, mode));
    }
    // This runs after the layout checks, so a zero or negative count never reaches the size
    // arithmetic.
    if (channels < 1 || curves < 1) {
        throw InvalidValueError(
            velorin::format("{}: invalid THD header ({} channels, {} curves)", where, channels, curves));
    }
    // With 4096 channels, for example, a curve takes 100 + 4·4096 = 16484 bytes.
    const auto curve_size = static_cast<std::uint64_t>(THD_CURVE_HEADER_SIZE + 4 * channels);
    // size ≥ fixed was checked above, so the subtraction cannot wrap. Dividing avoids forming
    // curves·curve_size. With 588 + 2·16484 bytes, 32968 / 16484 = 2, so at most 2 curves are
    // accepted.
    if (static_cast<std::uint64_t>(curves) > (size - fixed) / curve_size) {
        throw InvalidValueError(velorin::format("{}: truncated THD histograms ({} curves of {} bins)", where, curves,
                                                channels));
    }

    std::vector<LoadedCurve> out;
    for (std::int64_t k = 0; k < curves; ++k) {
        const std::string block = file.read_at(fixed + static_cast<std::uint64_t>(k) * curve_size,
                                               static_cast<std::size_t>(curve_size));
        const double resolution = static_cast<double>(read_le<float>(block, THD_CURVE_RESOLUTION));
        // The float32 is widened before testing. NaN, ±infinity, zero, negative values and
        // anything from 1e6 up are rejected.
        if (!std::isfinite(resolution) || !(resolution > 0.0 && resolution < 1000000.0)) {
            throw InvalidValueError(velorin::format("{}: invalid resolution in the header of THD curve {}", where, k));
        }
        LoadedCurve curve;
        curve.path = resolved;
        curve.counts.resize(static_cast<std::size_t>(channels));
        for (std::size_t i = 0; i < curve.counts.size(); ++i) {
            // Every uint32 converts to double exactly, so the counts are not rounded.
            curve.counts[i] = static_cast<double>(read_le<std::uint32_t>(block, THD_CURVE_HEADER_SIZE + 4 * i));
        }
        curve.channels_declared = channels;
        curve.bin_width_ns = resolution;
        curve.source_format = "TimeHarp 200 THD";
        curve.curve_index = k;
        curve.curve_count = curves;
        curve.channel = read_le<std::int32_t>(block, THD_CURVE_ROUTING_CHANNEL);
        out.push_back(std::move(curve));
    }
    return out;
}

// Decodes every curve and then keeps one, so a bad curve anywhere in the file fails this call too.
LoadedCurve read_thd(const std::filesystem::path& path, std::int64_t curve_index) {
    std::vector<LoadedCurve> curves = read_thd_curves(path);
    // The unchecked vector index below relies on this check against the number of curves read.
    internal::_validate_curve_index(curve_index, static_cast<std::int64_t>(curves.size()), resolve_path(path));
    return std::move(curves[static_cast<std::size_t>(curve_index)]);
}

}  // namespace velorin::histogram_file_io
