// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/marker_ascii.h"

#include <array>
#include <cmath>
#include <optional>

#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "histogram_file_io/file_bytes.h"
#include "histogram_file_io/text_rules.h"

namespace velorin::backend {

namespace {

namespace text = histogram_file_io::internal;

bool starts_with_hash(std::u32string_view line) { return text::strip(line).starts_with(U"#"); }

}  // namespace

namespace internal {

std::u32string _normalise_marker(std::u32string_view line) { return text::normalise_marker(line); }

double _parse_number(std::u32string_view field, const std::filesystem::path& path, std::size_t line_number) {
    const std::string where = text::message_path(path);
    const auto value = text::parse_decimal(field);
    if (!value) {
        throw InvalidValueError(
            velorin::format("{}: expected a number on line {}, got '{}'", where, line_number, text::to_utf8(field)));
    }
    if (!std::isfinite(*value)) {
        throw InvalidValueError(velorin::format("{}: non-finite number on line {}", where, line_number));
    }
    return *value;
}

double _value_after_marker(const std::vector<std::u32string>& lines, std::size_t marker_index,
                           const std::filesystem::path& path) {
    for (std::size_t i = marker_index + 1; i < lines.size(); ++i) {
        const std::u32string_view stripped = text::strip(lines[i]);
        if (stripped.empty()) continue;
        if (stripped.starts_with(U"#")) break;
        const auto fields = text::split_whitespace(stripped);
        if (fields.size() != 1) {
            throw InvalidValueError(velorin::format("{}: expected one metadata value on line {}",
                                                    text::message_path(path), i + 1));
        }
        return _parse_number(fields.front(), path, i + 1);
    }
    throw InvalidValueError(velorin::format("{}: marker on line {} has no following value",
                                            text::message_path(path), marker_index + 1));
}

PicoHarpData _load_marker_ascii(const std::filesystem::path& path, std::int64_t curve_index) {
    const std::filesystem::path resolved = resolve_path(path);
    const std::string where = text::message_path(resolved);
    if (curve_index != 0) {
        throw InvalidValueError(where + ": marker-based ASCII contains only histogram curve 0");
    }
    const std::vector<std::u32string> lines =
        text::split_lines(text::decode_text(text::read_file_bytes(resolved), resolved));

    // First line of each marker: counts, channels per curve, ns/channel, ns/bin.
    enum Marker { kCounts, kChannels, kNsChannel, kNsBin, kMarkerKinds };
    std::array<std::optional<std::size_t>, kMarkerKinds> first{};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::u32string normalised = _normalise_marker(lines[i]);
        Marker kind;
        if (normalised == U"counts") {
            kind = kCounts;
        } else if (normalised == U"channels per curve") {
            kind = kChannels;
        } else if (normalised == U"ns/channel") {
            kind = kNsChannel;
        } else if (normalised == U"ns/bin") {
            kind = kNsBin;
        } else {
            continue;
        }
        if (!first[kind]) first[kind] = i;
    }
    if (!first[kCounts]) throw InvalidValueError(where + ": required #counts marker was not found");

    PicoHarpData data;
    data.path = resolved;
    if (first[kChannels]) {
        const double declared = _value_after_marker(lines, *first[kChannels], resolved);
        // The upper bound keeps the conversion defined; no export declares 2^63 channels.
        if (declared < 0.0 || std::trunc(declared) != declared || declared >= 9223372036854775807.0) {
            throw InvalidValueError(where + ": #channels per curve must be a non-negative integer");
        }
        data.channels_declared = static_cast<std::int64_t>(declared);
    }
    if (first[kNsChannel] || first[kNsBin]) {
        const bool per_channel = first[kNsChannel].has_value();
        const double width = _value_after_marker(lines, per_channel ? *first[kNsChannel] : *first[kNsBin], resolved);
        if (!(width > 0.0)) {
            throw InvalidValueError(velorin::format("{}: #{} must be greater than zero", where,
                                                    per_channel ? "ns/channel" : "ns/bin"));
        }
        data.bin_width_ns = width;
    }

    for (std::size_t i = *first[kCounts] + 1; i < lines.size(); ++i) {
        const std::u32string_view stripped = text::strip(lines[i]);
        if (stripped.empty()) continue;
        if (starts_with_hash(stripped)) break;
        const auto fields = text::split_whitespace(stripped);
        if (fields.size() != 1) {
            throw InvalidValueError(velorin::format("{}: expected one count on line {}", where, i + 1));
        }
        const double count = _parse_number(fields.front(), resolved, i + 1);
        if (count < 0.0) throw InvalidValueError(velorin::format("{}: negative count on line {}", where, i + 1));
        data.counts.push_back(count);
    }
    if (data.counts.empty()) throw InvalidValueError(where + ": no values follow the #counts marker");
    if (data.channels_declared && *data.channels_declared != static_cast<std::int64_t>(data.counts.size())) {
        throw InvalidValueError(velorin::format("{}: header declares {} channels, but {} counts were read", where,
                                                *data.channels_declared, data.counts.size()));
    }
    return data;
}

}  // namespace internal

}  // namespace velorin::backend
