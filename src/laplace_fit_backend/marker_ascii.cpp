// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/marker_ascii.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "common/errors.h"
#include "common/format.h"
#include "common/quoting.h"
#include "common/paths.h"
#include "histogram_file_io/curve_index.h"
#include "histogram_file_io/file_bytes.h"
#include "histogram_file_io/text_rules.h"

namespace velorin::backend {

namespace {

namespace text = histogram_file_io::internal;

// Strips the line first, so a "#" after leading blanks still counts as a marker line; the count
// loops stop at such a line.
bool starts_with_hash(std::u32string_view line) { return text::strip(line).starts_with(U"#"); }

}  // namespace

namespace internal {

std::u32string _normalise_marker(std::u32string_view line) { return text::normalise_marker(line); }

// Builds the "{path}" prefix once for both messages; line_number is already from 1, so callers
// pass their loop index plus one.
double _parse_number(std::u32string_view field, const std::filesystem::path& path, std::size_t line_number) {
    const std::string where = text::message_path(path);
    const auto value = text::parse_decimal(field);
    // parse_decimal gives no value for text it cannot read; the field is cut to 60 characters
    // before quoting, so a long bad line still gives a short message.
    if (!value) {
        throw InvalidValueError(
            velorin::format("{}: expected a number on line {}, got {}", where, line_number, quoted_excerpt(text::to_utf8(field.substr(0, 60)), 60)));
    }
    // A field that parses to a non-finite value is refused separately, so every count and width
    // that leaves here is finite.
    if (!std::isfinite(*value)) {
        throw InvalidValueError(velorin::format("{}: non-finite number on line {}", where, line_number));
    }
    return *value;
}

double _value_after_marker(const histogram_file_io::internal::TextLines& lines, std::size_t marker_index,
                           const std::filesystem::path& path) {
    for (std::size_t i = marker_index + 1; i < lines.size(); ++i) {
        const std::u32string_view stripped = text::strip(lines[i]);
        if (stripped.empty()) continue;
        if (stripped.starts_with(U"#")) break;
        const auto fields = text::split_whitespace(stripped, 1);
        // The value line must hold exactly one field; a row such as "0.004 12" fails here rather
        // than being read as a value.
        if (fields.size() != 1) {
            throw InvalidValueError(velorin::format("{}: expected one metadata value on line {}",
                                                    text::message_path(path), i + 1));
        }
        return _parse_number(fields.front(), path, i + 1);
    }
    // Reached when the file ends or a "#" line comes before any value line; marker_index plus one
    // names the marker's line.
    throw InvalidValueError(velorin::format("{}: marker on line {} has no following value",
                                            text::message_path(path), marker_index + 1));
}

namespace {

// Every field of the first value line after the marker on line `marker_index`;
// the same end rules and messages as _value_after_marker. Returns the values
// and the line's number (from 1).
std::pair<std::vector<double>, std::size_t> values_after_marker(const text::TextLines& lines,
                                                                std::size_t marker_index,
                                                                const std::filesystem::path& path) {
    // Same scan as _value_after_marker, but every field is parsed, and the 1-based line number is
    // returned so column_values can name the line in its count mismatch.
    for (std::size_t i = marker_index + 1; i < lines.size(); ++i) {
        const std::u32string_view stripped = text::strip(lines[i]);
        if (stripped.empty()) continue;
        if (stripped.starts_with(U"#")) break;
        std::vector<double> values;
        for (const auto field : text::split_whitespace(stripped)) values.push_back(_parse_number(field, path, i + 1));
        return {values, i + 1};
    }
    throw InvalidValueError(velorin::format("{}: marker on line {} has no following value",
                                            text::message_path(path), marker_index + 1));
}

// Fields of the first count row: the number of curves of the export.
std::size_t column_count(const text::TextLines& lines, std::size_t counts_marker) {
    // The first non-blank line after #counts decides the column count. A "#" line or end of file
    // gives 1, so the single-curve path then reports that no values follow.
    for (std::size_t i = counts_marker + 1; i < lines.size(); ++i) {
        const std::u32string_view stripped = text::strip(lines[i]);
        if (stripped.empty()) continue;
        if (starts_with_hash(stripped)) return 1;
        return std::max<std::size_t>(1, text::split_whitespace(stripped).size());
    }
    return 1;
}

// A metadata marker of a multi-column export: one value for all columns or one per column.
std::vector<double> column_values(const text::TextLines& lines, std::size_t marker_index,
                                  std::size_t columns, const std::filesystem::path& path) {
    // One value is copied to every column. Example: 3 columns and "0.004" gives {0.004, 0.004,
    // 0.004}; "0.004 0.008" gives 2 values and fails with "line n holds 2 values, but the counts
    // have 3 columns".
    auto [values, line] = values_after_marker(lines, marker_index, path);
    if (values.size() == 1) values.assign(columns, values.front());
    if (values.size() != columns) {
        throw InvalidValueError(velorin::format("{}: line {} holds {} values, but the counts have {} columns",
                                                text::message_path(path), line, values.size(), columns));
    }
    return values;
}

// Expects first[kCounts] to be set, which the caller checks, and the enum order to match the
// caller's array. Each curve is pre-filled with its column index and the total, so callers can
// pick curve c.
std::vector<PicoHarpData> load_marker_columns(const std::filesystem::path& resolved,
                                              const text::TextLines& lines,
                                              const std::array<std::optional<std::size_t>, 4>& first,
                                              std::size_t columns) {
    enum Marker { kCounts, kChannels, kNsChannel, kNsBin };
    const std::string where = text::message_path(resolved);
    std::vector<PicoHarpData> curves(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        curves[c].path = resolved;
        curves[c].curve_index = static_cast<std::int64_t>(c);
        curves[c].curve_count = static_cast<std::int64_t>(columns);
    }
    if (first[kChannels]) {
        const auto declared = column_values(lines, *first[kChannels], columns, resolved);
        for (std::size_t c = 0; c < columns; ++c) {
            // Same integer rule as the single-curve path: the bound 2^63 keeps the conversion to
            // int64 defined.
            if (declared[c] < 0.0 || std::trunc(declared[c]) != declared[c] || declared[c] >= 9223372036854775807.0) {
                throw InvalidValueError(where + ": #channels per curve must be a non-negative integer");
            }
            curves[c].channels_declared = static_cast<std::int64_t>(declared[c]);
        }
    }
    if (first[kNsChannel] || first[kNsBin]) {
        // When both markers are present, ns/channel wins and ns/bin is not read.
        const bool per_channel = first[kNsChannel].has_value();
        const auto widths = column_values(lines, per_channel ? *first[kNsChannel] : *first[kNsBin], columns, resolved);
        for (std::size_t c = 0; c < columns; ++c) {
            // The negated test also refuses NaN, not only zero and negatives.
            if (!(widths[c] > 0.0)) {
                throw InvalidValueError(velorin::format("{}: #{} must be greater than zero", where,
                                                        per_channel ? "ns/channel" : "ns/bin"));
            }
            curves[c].bin_width_ns = widths[c];
        }
    }
    // Count rows run until a "#" line or the end; each row must hold one field per column, and
    // field c is appended to curve c.
    for (std::size_t i = *first[kCounts] + 1; i < lines.size(); ++i) {
        const std::u32string_view stripped = text::strip(lines[i]);
        if (stripped.empty()) continue;
        if (starts_with_hash(stripped)) break;
        const auto fields = text::split_whitespace(stripped);
        if (fields.size() != columns) {
            throw InvalidValueError(velorin::format("{}: expected {} counts on line {}, got {}", where, columns, i + 1,
                                                    fields.size()));
        }
        for (std::size_t c = 0; c < columns; ++c) {
            const double count = _parse_number(fields[c], resolved, i + 1);
            if (count < 0.0) throw InvalidValueError(velorin::format("{}: negative count on line {}", where, i + 1));
            curves[c].counts.push_back(count);
        }
    }
    // Checked only after all rows are read, so a short or long column is reported with both the
    // declared and the read totals.
    for (const auto& curve : curves) {
        if (curve.channels_declared && *curve.channels_declared != static_cast<std::int64_t>(curve.counts.size())) {
            throw InvalidValueError(velorin::format("{}: header declares {} channels, but {} counts were read", where,
                                                    *curve.channels_declared, curve.counts.size()));
        }
    }
    return curves;
}

}  // namespace

// The whole file is decoded to UTF-32 and split into lines before any marker is looked for, so
// markers may come in any order.
std::vector<PicoHarpData> _load_marker_ascii_curves(const std::filesystem::path& path) {
    const std::filesystem::path resolved = resolve_path(path);
    const std::string where = text::message_path(resolved);
    std::u32string decoded = text::decode_text(text::read_file_bytes(resolved), resolved);  // the bytes released here
    const text::TextLines lines = text::split_lines(std::move(decoded));

    // First line of each marker: counts, channels per curve, ns/channel, ns/bin.
    enum Marker { kCounts, kChannels, kNsChannel, kNsBin, kMarkerKinds };
    std::array<std::optional<std::size_t>, kMarkerKinds> first{};
    // Only the first line of each marker kind is recorded; later repeats are ignored. Lines whose
    // normalised text matches none of the four names are skipped.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::u32string normalised = text::recognised_marker(lines[i]);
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
    // #counts is the one required marker; the others stay absent when missing.
    if (!first[kCounts]) throw InvalidValueError(where + ": required #counts marker was not found");
    const std::size_t columns = column_count(lines, *first[kCounts]);
    // Several fields on the first count row switch to the column reader; from here on the export
    // has exactly one column.
    if (columns > 1) return load_marker_columns(resolved, lines, first, columns);

    PicoHarpData data;
    data.path = resolved;
    if (first[kChannels]) {
        // Metadata is read and checked before any count, so a bad header is reported even when the
        // counts are also bad.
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

    // Single-column rows: one count per line, blanks skipped, stopping at a "#" line.
    for (std::size_t i = *first[kCounts] + 1; i < lines.size(); ++i) {
        const std::u32string_view stripped = text::strip(lines[i]);
        if (stripped.empty()) continue;
        if (starts_with_hash(stripped)) break;
        const auto fields = text::split_whitespace(stripped, 1);
        if (fields.size() != 1) {
            throw InvalidValueError(velorin::format("{}: expected one count on line {}", where, i + 1));
        }
        const double count = _parse_number(fields.front(), resolved, i + 1);
        if (count < 0.0) throw InvalidValueError(velorin::format("{}: negative count on line {}", where, i + 1));
        data.counts.push_back(count);
    }
    // Refused here because the column reader would otherwise return a curve with no counts.
    if (data.counts.empty()) throw InvalidValueError(where + ": no values follow the #counts marker");
    // A declared channel count must equal the rows read, for example "#channels per curve 4096"
    // with 4095 rows fails.
    if (data.channels_declared && *data.channels_declared != static_cast<std::int64_t>(data.counts.size())) {
        throw InvalidValueError(velorin::format("{}: header declares {} channels, but {} counts were read", where,
                                                *data.channels_declared, data.counts.size()));
    }
    return {data};
}

PicoHarpData _load_marker_ascii(const std::filesystem::path& path, std::int64_t curve_index) {
    const std::filesystem::path resolved = resolve_path(path);
    const std::string only_curve_0 = text::message_path(resolved) + ": marker-based ASCII contains only histogram curve 0";
    // Index 0 is always served as the first curve, whether the export has one column or several.
    if (curve_index == 0) return std::move(_load_marker_ascii_curves(resolved).front());
    // Another index is refused as before for anything but a valid multi-column export.
    std::vector<PicoHarpData> curves;
    // Any content error while reading is replaced by the only-curve-0 message; file-system errors
    // are not InvalidValueError and pass through unchanged.
    try {
        curves = _load_marker_ascii_curves(resolved);
    } catch (const InvalidValueError&) {
        throw InvalidValueError(only_curve_0);
    }
    // A one-column export refuses every nonzero index after the file has been read.
    if (curves.size() == 1) throw InvalidValueError(only_curve_0);
    // The range check runs against the real curve count, so for 3 columns indices 1 and 2 pass and
    // 3 fails.
    histogram_file_io::internal::_validate_curve_index(curve_index, static_cast<std::int64_t>(curves.size()), resolved);
    return std::move(curves[static_cast<std::size_t>(curve_index)]);
}

}  // namespace internal

}  // namespace velorin::backend
