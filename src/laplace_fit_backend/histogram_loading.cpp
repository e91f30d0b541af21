// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/histogram_loading.h"

#include <system_error>

#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "histogram_file_io/file_bytes.h"
#include "histogram_file_io/generic_ascii_reader.h"
#include "histogram_file_io/phd_reader.h"
#include "histogram_file_io/phu_reader.h"
#include "histogram_file_io/text_rules.h"
#include "laplace_fit_backend/marker_ascii.h"

namespace velorin::backend {

namespace {

namespace text = histogram_file_io::internal;

// The extension of the last path component, dot included, case-folded; empty
// when the name has no dot or its last dot is its first or last character.
std::string folded_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    std::string extension = name.substr(dot);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

bool has_marker_line(const std::filesystem::path& path) {
    const std::u32string decoded = text::decode_text(text::read_file_bytes(path), path);
    for (const auto& line : text::split_lines(decoded)) {
        if (text::is_recognised_marker(internal::_normalise_marker(line))) return true;
    }
    return false;
}

}  // namespace

PicoHarpData _payload_to_histogram(const std::filesystem::path& path,
                                   const histogram_file_io::HistogramPayload& payload) {
    return PicoHarpData{path,
                        std::vector<double>(payload.counts.begin(), payload.counts.end()),
                        payload.channels_declared,
                        payload.bin_width_ns,
                        payload.source_format,
                        payload.curve_index,
                        payload.curve_count,
                        payload.time_origin_ns};
}

PicoHarpData load_histogram(const std::filesystem::path& path, std::int64_t curve_index) {
    const std::filesystem::path resolved = resolve_path(path);
    std::error_code ec;
    // A stat failure other than "not found" (permissions) is left to the read to report.
    if (!std::filesystem::exists(resolved, ec) && !ec) {
        throw MissingFileError(text::message_path(resolved) + ": no such file");
    }
    const std::string head = text::read_file_prefix(resolved, 64);
    const std::string extension = folded_extension(resolved);

    if (head.starts_with("PQHISTO") || extension == ".phu") {
        return _payload_to_histogram(resolved, histogram_file_io::read_phu(resolved, curve_index));
    }
    if (extension == ".phd") {
        return _payload_to_histogram(resolved, histogram_file_io::read_phd(resolved, curve_index));
    }
    if (has_marker_line(resolved)) return internal::_load_marker_ascii(resolved, curve_index);
    return _payload_to_histogram(resolved, histogram_file_io::read_generic_ascii(resolved, curve_index));
}

PicoHarpData load_picoharp(const std::filesystem::path& path, std::int64_t curve_index) {
    return load_histogram(path, curve_index);
}

std::vector<PicoHarpData> load_histogram_curves(const std::filesystem::path& path) {
    std::vector<PicoHarpData> curves;
    curves.push_back(load_histogram(path, 0));
    const std::int64_t curve_count = curves.front().curve_count;
    if (curve_count == 1) return curves;

    // Resource bounds against a header that claims absurd numbers of curves (the
    // per-curve lookups let whole-file tags serve any number of them): a curve
    // that does not share its data with another needs its own 48-byte data-offset
    // tag and at least one count of at least 2 bytes, and all counts together
    // cannot exceed what the file holds. Without these, a small file could make
    // this loop re-read it billions of times or gather far more counts than it has.
    const std::filesystem::path resolved = curves.front().path;  // a copy: push_back below reallocates
    std::error_code ec;
    const auto file_size = static_cast<std::int64_t>(std::filesystem::file_size(resolved, ec));
    const std::int64_t count_capacity = ec ? 0 : file_size / 2;
    const std::int64_t curve_capacity = ec ? 0 : file_size / 50;
    const auto refuse = [&] {
        throw InvalidValueError(velorin::format("{}: PHU file declares {} histogram curves, more than its data can hold",
                                                text::message_path(resolved), curve_count));
    };
    if (curve_count > curve_capacity) refuse();
    std::int64_t total_counts = static_cast<std::int64_t>(curves.front().counts.size());
    for (std::int64_t index = 1; index < curve_count; ++index) {
        curves.push_back(load_histogram(path, index));
        total_counts += static_cast<std::int64_t>(curves.back().counts.size());
        if (total_counts > count_capacity) refuse();
    }
    return curves;
}

}  // namespace velorin::backend
