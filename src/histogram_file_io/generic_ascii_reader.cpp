// SPDX-License-Identifier: MIT
#include "histogram_file_io/generic_ascii_reader.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "histogram_file_io/curve_index.h"
#include "histogram_file_io/file_bytes.h"
#include "histogram_file_io/text_rules.h"

namespace velorin::histogram_file_io {

namespace {

using internal::message_path;
using internal::strip;

// Callers pass the stripped line, so a comment marker may follow leading blanks.
bool is_comment(std::u32string_view stripped) {
    return stripped.starts_with(U"#") || stripped.starts_with(U"%") || stripped.starts_with(U"//") ||
           stripped.starts_with(U";");
}

// The fields between separators; stops after three, as only two make a pair.
std::vector<std::u32string_view> split_at(std::u32string_view line, char32_t separator) {
    // "1;2;3;4" yields "1", "2", "3", which is enough for pair_of to reject the line.
    std::vector<std::u32string_view> fields;
    std::size_t start = 0;
    while (fields.size() < 3) {
        const std::size_t at = line.find(separator, start);
        fields.push_back(strip(line.substr(start, at == std::u32string_view::npos ? std::u32string_view::npos
                                                                                  : at - start)));
        if (at == std::u32string_view::npos) break;
        start = at + 1;
    }
    return fields;
}

std::optional<std::pair<double, double>> pair_of(const std::vector<std::u32string_view>& fields) {
    // Exactly two fields are required; a single number or a third field gives no pair.
    if (fields.size() != 2) return std::nullopt;
    const auto time = internal::_parse_generic_number(fields[0]);
    if (!time) return std::nullopt;
    const auto signal = internal::_parse_generic_number(fields[1]);
    if (!signal) return std::nullopt;
    return std::make_pair(*time, *signal);
}

// Two numbers by the rule of _numeric_pair, one of them infinite or NaN: a data
// row with a value that cannot be fitted, not a header.
bool pair_with_non_finite(std::u32string_view line) {
    // parse_decimal is used directly here because, unlike _parse_generic_number, it lets
    // infinities and NaN through.
    const auto numbers = [](const std::vector<std::u32string_view>& fields) {
        if (fields.size() != 2) return false;
        const auto a = internal::parse_decimal(fields[0]);
        const auto b = internal::parse_decimal(fields[1]);
        return a && b && !(std::isfinite(*a) && std::isfinite(*b));
    };
    // The separators are tried in the same order as in _numeric_pair, so a line is judged by the
    // split that would have been used for data.
    if (line.find(U';') != std::u32string_view::npos && numbers(split_at(line, U';'))) return true;
    if (numbers(internal::split_whitespace(line, 2))) return true;
    return std::count(line.begin(), line.end(), U',') == 1 && numbers(split_at(line, U','));
}

// The median; reorders `values`.
double median_of(std::vector<double>& values) {
    const std::size_t n = values.size();
    // nth_element places the upper middle value; for an even count, the lower middle value is the
    // largest element before it. Example: {4,1,3,2} gives 3 and 2, so the median is 2.5.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), middle, values.end());
    const double upper = *middle;
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(values.begin(), middle);
    const double mean = (lower + upper) / 2.0;
    // The sum of two huge finite values can overflow to infinity; halving each value first keeps
    // the mean finite.
    return std::isfinite(mean) ? mean : lower / 2.0 + upper / 2.0;
}

}  // namespace

std::optional<double> internal::_parse_generic_number(std::u32string_view token) {
    const auto value = internal::parse_decimal(token);
    // A token that parses to an infinity or NaN counts as non-numeric here.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::optional<std::pair<double, double>> internal::_numeric_pair(std::u32string_view line) {
    // Semicolons are tried first, then whitespace, and commas only when exactly one is present, so
    // "1,2,3" is never split at its commas.
    if (line.find(U';') != std::u32string_view::npos) {
        if (auto pair = pair_of(split_at(line, U';'))) return pair;
    }
    if (auto pair = pair_of(internal::split_whitespace(line, 2))) return pair;
    if (std::count(line.begin(), line.end(), U',') == 1) {
        if (auto pair = pair_of(split_at(line, U','))) return pair;
    }
    return std::nullopt;
}

LoadedCurve read_generic_ascii(const std::filesystem::path& path, std::int64_t curve_index) {
    const std::filesystem::path resolved = resolve_path(path);
    const std::string where = message_path(resolved);
    // The format holds a single curve, so only index 0 passes.
    internal::_validate_curve_index(curve_index, 1, resolved);

    // The text is read line by line, and the times become the steps in place:
    // a file costs its two columns of numbers, not its decoded text.
    std::vector<double> times;
    std::vector<double> signal;
    // The second callback receives a line count and reserves room for that many rows in both
    // columns before they are filled.
    internal::for_each_line(
        resolved,
        [&](std::u32string_view line, std::size_t i) {
            const std::u32string_view stripped = strip(line);
            // Returning true continues to the next line; blank lines and comments are skipped
            // wherever they appear.
            if (stripped.empty() || is_comment(stripped)) return true;
            const auto pair = internal::_numeric_pair(stripped);
            if (!pair) {
                // A non-finite pair gets its own message only before the first data row; after
                // that, any unreadable line raises the two-column error.
                if (times.empty() && pair_with_non_finite(stripped))
                    throw InvalidValueError(velorin::format("{}: non-finite number on line {}", where, i + 1));
                if (times.empty()) return true;  // a header line before the data
                throw InvalidValueError(
                    velorin::format("{}: expected exactly two numeric columns on line {}", where, i + 1));
            }
            times.push_back(pair->first);
            signal.push_back(pair->second);
            return true;
        },
        [&](std::size_t most_lines) {
            times.reserve(most_lines);
            signal.reserve(most_lines);
        });
    if (times.size() < 2) {
        throw InvalidValueError(where + ": generic ASCII input requires at least two time/signal rows");
    }

    const std::size_t rows = times.size();
    // The first time is saved before the loop below overwrites times with the steps.
    const double time_origin = times.front();
    std::vector<double>& steps = times;
    // steps[i] reads times[i+1] before it is overwritten, so the in-place update works. Times 0,
    // 2, 4 become 2, 2, 4, and the pop_back leaves 2, 2.
    for (std::size_t i = 0; i + 1 < rows; ++i) {
        steps[i] = times[i + 1] - times[i];
        // The negated test also rejects a NaN step, as well as equal or falling times.
        if (!(steps[i] > 0.0)) throw InvalidValueError(where + ": time column must be strictly increasing");
    }
    steps.pop_back();
    const double bin_width = median_of(steps);
    const double tolerance = std::max(1e-08 * std::abs(bin_width), 1e-12);
    // For a bin width of 2, tolerance is 2e-8 and allowed is about 0.00020002, so a step of 2.0002
    // passes and a step of 2.0003 fails.
    const double allowed = tolerance + 0.0001 * std::abs(bin_width);
    double spread = 0.0;
    bool uniform = true;
    for (const double step : steps) {
        const double deviation = std::abs(step - bin_width);
        // Written so that a NaN deviation (steps beyond the 64-bit range) fails too.
        if (!(deviation <= allowed)) uniform = false;
        // spread keeps the largest deviation for the message; a NaN deviation also replaces it.
        if (!(deviation <= spread)) spread = deviation;
    }
    if (!uniform) {
        throw InvalidValueError(velorin::format(
            "{}: time values are not uniformly spaced; cannot infer one bin width (maximum spacing deviation {:g} ns)",
            where, spread));
    }

    if (!plausible_bin_width_ns(bin_width)) {
        throw InvalidValueError(
            velorin::format("{}: the time step of {:.6g} ns lies outside 1e-06 to 1e+06 ns", where, bin_width));
    }

    LoadedCurve payload;
    payload.path = resolved;
    // channels_declared counts rows, one more than the number of steps used to find the bin width.
    payload.channels_declared = static_cast<std::int64_t>(rows);
    // The second column is kept as read, so the counts need not be whole numbers.
    payload.counts = std::move(signal);
    payload.bin_width_ns = bin_width;
    payload.source_format = "Generic two-column ASCII (time in ns)";
    payload.time_origin_ns = time_origin;
    return payload;
}

}  // namespace velorin::histogram_file_io
