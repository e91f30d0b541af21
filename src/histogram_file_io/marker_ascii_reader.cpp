// SPDX-License-Identifier: MIT
#include "histogram_file_io/marker_ascii_reader.h"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/quoting.h"
#include "histogram_file_io/curve_index.h"
#include "histogram_file_io/file_bytes.h"
#include "histogram_file_io/text_rules.h"

namespace velorin::histogram_file_io {

namespace {

using namespace internal;

// Indexes into FirstMarkers; kMarkerKinds is the array size, not a marker.
enum Marker { kCounts, kChannels, kNsChannel, kNsBin, kMarkerKinds };
using FirstMarkers = std::array<std::optional<std::size_t>, kMarkerKinds>;

// `line_number` is 1-based. Non-finite values get their own message, separate from unparsable
// text, which is quoted cut to 60 characters.
double parse_number(std::u32string_view field, const std::string& where, std::size_t line_number) {
    const auto value = parse_decimal(field);
    if (!value) {
        throw InvalidValueError(velorin::format("{}: expected a number on line {}, got {}", where, line_number,
                                                quoted_excerpt(to_utf8(field.substr(0, 60)), 60)));
    }
    if (!std::isfinite(*value)) throw InvalidValueError(velorin::format("{}: non-finite number on line {}", where, line_number));
    return *value;
}

// The first value line after a metadata marker: its text and number (from 1),
// or nothing when a "#" line or the end of the file came first.
struct MetadataLine {
    // marker_index is 0-based; the number stored with the value is 1-based.
    std::size_t marker_index = 0;
    bool open = true;  // still looking
    std::optional<std::pair<std::u32string, std::size_t>> value;

    // Ignores lines up to and including the marker, and blank lines. The first other line closes
    // the search, and a "#" line closes it with no value, so get throws. With the marker at index
    // 4, a blank index 5 and "0.016" at index 6, the value is ("0.016", 7). A MetadataLine built
    // closed never looks.
    void see(std::u32string_view stripped, std::size_t index) {
        if (!open || index <= marker_index || stripped.empty()) return;
        open = false;
        if (!stripped.starts_with(U"#")) value.emplace(std::u32string(stripped), index + 1);
    }
    const std::pair<std::u32string, std::size_t>& get(const std::string& where) const {
        if (!value) {
            throw InvalidValueError(
                velorin::format("{}: marker on line {} has no following value", where, marker_index + 1));
        }
        return *value;
    }
};

// Every field of a metadata value line.
std::vector<double> metadata_values(const MetadataLine& line, const std::string& where) {
    const auto& [text, number] = line.get(where);
    std::vector<double> values;
    // Every whitespace-separated field must be a finite number; one bad field fails the line.
    for (const auto field : split_whitespace(text)) values.push_back(parse_number(field, where, number));
    return values;
}

// The one value of a single-column export's metadata line.
double metadata_value(const MetadataLine& line, const std::string& where) {
    const auto& [text, number] = line.get(where);
    // A single-column export must hold exactly one field on the line.
    const auto fields = split_whitespace(text, 1);
    if (fields.size() != 1) {
        throw InvalidValueError(velorin::format("{}: expected one metadata value on line {}", where, number));
    }
    return parse_number(fields.front(), where, number);
}

// One value for all columns, or one per column.
std::vector<double> column_values(const MetadataLine& line, std::size_t columns, const std::string& where) {
    // A single value is repeated across all columns. For 3 columns, "0.016" gives {0.016, 0.016,
    // 0.016}, while "0.016 0.032" fails with 2 values for 3 columns.
    std::vector<double> values = columns == 1 ? std::vector<double>{metadata_value(line, where)} : metadata_values(line, where);
    if (values.size() == 1) values.assign(columns, values.front());
    if (values.size() != columns) {
        throw InvalidValueError(velorin::format("{}: line {} holds {} values, but the counts have {} columns", where,
                                                line.get(where).second, values.size(), columns));
    }
    return values;
}

// First pass: the first line of each marker, and the columns of the first count row.
std::pair<FirstMarkers, std::size_t> scan_markers(const std::filesystem::path& path) {
    FirstMarkers first{};
    std::optional<std::size_t> columns;
    for_each_line(path, [&](std::u32string_view line, std::size_t i) {
        // The column count is taken from the first non-blank line after the first "#counts". A "#"
        // line there, or no such line, gives 1 column.
        if (first[kCounts] && !columns && i > *first[kCounts]) {
            const std::u32string_view stripped = strip(line);
            if (!stripped.empty()) {
                columns = stripped.starts_with(U"#") ? 1 : std::max<std::size_t>(1, split_whitespace(stripped).size());
            }
        }
        const std::u32string normalised = recognised_marker(line);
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
            return true;
        }
        // Only the first occurrence of each marker counts; later duplicates are ignored.
        if (!first[kind]) first[kind] = i;
        return true;
    });
    return {first, columns.value_or(1)};
}

}  // namespace

std::vector<LoadedCurve> read_marker_ascii_curves(const std::filesystem::path& path) {
    const std::filesystem::path resolved = resolve_path(path);
    const std::string where = message_path(resolved);
    // Named, not bound: lambdas below capture them.
    const std::pair<FirstMarkers, std::size_t> scan = scan_markers(resolved);
    const FirstMarkers& first = scan.first;
    const std::size_t columns = scan.second;
    // A file that has only metadata is refused; without this marker there is nothing to read.
    if (!first[kCounts]) throw InvalidValueError(where + ": required #counts marker was not found");

    // Second pass: the metadata value lines and the counts. A bad count row is
    // kept until the metadata, which is checked first, has been read.
    const bool per_channel = first[kNsChannel].has_value();
    const std::optional<std::size_t> width_marker = per_channel ? first[kNsChannel] : first[kNsBin];
    // Each metadata search starts open only when its marker exists.
    MetadataLine channels_line{first[kChannels].value_or(0), first[kChannels].has_value(), {}};
    MetadataLine width_line{width_marker.value_or(0), width_marker.has_value(), {}};
    std::vector<LoadedCurve> curves(columns);
    bool counting = true;
    std::optional<std::string> count_error;
    // The row must split into exactly `columns` fields. Each field must be a finite, non-negative
    // number and goes to the curve of its column.
    const auto count_row = [&](std::u32string_view stripped, std::size_t i) {
        const auto fields = split_whitespace(stripped, columns);
        if (fields.size() != columns) {
            throw InvalidValueError(columns == 1 ? velorin::format("{}: expected one count on line {}", where, i + 1)
                                                 : velorin::format("{}: expected {} counts on line {}, got {}", where,
                                                                   columns, i + 1, split_whitespace(stripped).size()));
        }
        for (std::size_t c = 0; c < columns; ++c) {
            const double count = parse_number(fields[c], where, i + 1);
            if (count < 0.0) throw InvalidValueError(velorin::format("{}: negative count on line {}", where, i + 1));
            curves[c].counts.push_back(count);
        }
    };
    for_each_line(resolved, [&](std::u32string_view line, std::size_t i) {
        const std::u32string_view stripped = strip(line);
        channels_line.see(stripped, i);
        width_line.see(stripped, i);
        // Counting begins after the "#counts" line and ends for good at the next "#" line, such as
        // a later marker block. Blank rows are skipped.
        if (counting && i > *first[kCounts] && !stripped.empty()) {
            if (stripped.starts_with(U"#")) {
                counting = false;
            } else {
                // The first bad row ends counting, but its error is held back, so a metadata
                // error, which is checked first, is the one reported.
                try {
                    count_row(stripped, i);
                } catch (const InvalidValueError& error) {
                    count_error = error.what();
                    counting = false;
                }
            }
        }
        // The callback reports true while rows are still being counted or a metadata value is
        // still unread.
        return counting || channels_line.open || width_line.open;
    }, [&](std::size_t most_lines) {
        // Count rows are lines: one allocation per column instead of a doubling series.
        for (auto& curve : curves) curve.counts.reserve(most_lines);
    });

    for (std::size_t c = 0; c < columns; ++c) {
        curves[c].path = resolved;
        curves[c].source_format = "PicoQuant marker ASCII";
        curves[c].curve_index = static_cast<std::int64_t>(c);
        curves[c].curve_count = static_cast<std::int64_t>(columns);
    }
    // Each column's declared count must be a whole number from 0 up to, but not including, 2^63.
    if (first[kChannels]) {
        const auto declared = column_values(channels_line, columns, where);
        for (std::size_t c = 0; c < columns; ++c) {
            // The upper bound keeps the conversion defined; no export declares 2^63 channels.
            if (declared[c] < 0.0 || std::trunc(declared[c]) != declared[c] || declared[c] >= 9223372036854775807.0) {
                throw InvalidValueError(where + ": #channels per curve must be a non-negative integer");
            }
            curves[c].channels_declared = static_cast<std::int64_t>(declared[c]);
        }
    }
    if (width_marker) {
        const auto widths = column_values(width_line, columns, where);
        for (std::size_t c = 0; c < columns; ++c) {
            // Rejects zero and negative widths. parse_number has already refused NaN and infinity.
            if (!(widths[c] > 0.0)) {
                throw InvalidValueError(
                    velorin::format("{}: #{} must be greater than zero", where, per_channel ? "ns/channel" : "ns/bin"));
            }
            curves[c].bin_width_ns = widths[c];
        }
    }
    // A held count error is raised only after the metadata has passed its checks.
    if (count_error) throw InvalidValueError(*count_error);
    // Only a single-column export can end up here with no rows. More than one column means a data
    // row followed the marker, and that row was either read or left a count error.
    if (columns == 1 && curves.front().counts.empty()) throw InvalidValueError(where + ": no values follow the #counts marker");
    for (const auto& curve : curves) {
        // For example, a header declaring 1024 channels with 1000 rows read fails, naming both
        // numbers.
        if (curve.channels_declared && *curve.channels_declared != static_cast<std::int64_t>(curve.counts.size())) {
            throw InvalidValueError(velorin::format("{}: header declares {} channels, but {} counts were read", where,
                                                    *curve.channels_declared, curve.counts.size()));
        }
    }
    return curves;
}

LoadedCurve read_marker_ascii(const std::filesystem::path& path, std::int64_t curve_index) {
    const std::filesystem::path resolved = resolve_path(path);
    const std::string only_curve_0 = message_path(resolved) + ": marker-based ASCII contains only histogram curve 0";
    // Index 0 returns the first column's curve, whatever the column count. The vector is never
    // empty, since it holds one curve per column.
    if (curve_index == 0) return std::move(read_marker_ascii_curves(resolved).front());
    // Another index is refused as before for anything but a valid multi-column export.
    std::vector<LoadedCurve> curves;
    try {
        curves = read_marker_ascii_curves(resolved);
    } catch (const InvalidValueError&) {
        // For an index other than 0, any content error is replaced by the single-curve message.
        throw InvalidValueError(only_curve_0);
    }
    if (curves.size() == 1) throw InvalidValueError(only_curve_0);
    // For a multi-column export, the index is checked against the column count before it is used.
    internal::_validate_curve_index(curve_index, static_cast<std::int64_t>(curves.size()), resolved);
    return std::move(curves[static_cast<std::size_t>(curve_index)]);
}

}  // namespace velorin::histogram_file_io
