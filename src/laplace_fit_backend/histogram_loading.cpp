// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/histogram_loading.h"

#include <new>
#include <system_error>

#include "common/errors.h"
#include "common/format.h"
#include "common/path_messages.h"
#include "common/paths.h"
#include "histogram_file_io/file_bytes.h"
#include "histogram_file_io/generic_ascii_reader.h"
#include "histogram_file_io/marker_ascii_reader.h"
#include "histogram_file_io/phd_reader.h"
#include "histogram_file_io/phu_reader.h"
#include "histogram_file_io/ptu_reader.h"
#include "histogram_file_io/thd_reader.h"
#include "histogram_file_io/text_rules.h"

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

// Read line by line, stopping at the first marker: the decision costs no
// decoded copy of the file.
bool has_marker_line(const std::filesystem::path& path) {
    bool found = false;
    text::for_each_line(path, [&](std::u32string_view line, std::size_t) {
        found = !text::recognised_marker(line).empty();
        return !found;
    });
    return found;
}

}  // namespace

namespace {

enum class Reader { phu, ptu, phd, thd, marker, generic };

// The reader for a resolved path, by its first bytes, its extension and, for
// text, its content. Fails with MissingFileError before any reader runs.
Reader choose_reader(const std::filesystem::path& resolved) {
    std::error_code ec;
    // A stat failure other than "not found" (permissions) is left to the read to report.
    if (!std::filesystem::exists(resolved, ec) && !ec) {
        throw MissingFileError(text::message_path(resolved) + ": no such file");
    }
    const std::string head = text::read_file_prefix(resolved, 64);
    const std::string extension = folded_extension(resolved);
    if (head.starts_with("PQHISTO") || extension == ".phu") return Reader::phu;
    if (head.starts_with("PQTTTR") || extension == ".ptu") return Reader::ptu;
    if (extension == ".phd") return Reader::phd;
    if (extension == ".thd") return Reader::thd;
    return has_marker_line(resolved) ? Reader::marker : Reader::generic;
}

LoadedCurve load_resolved(const std::filesystem::path& resolved, std::int64_t curve_index) {
    namespace io = histogram_file_io;
    // Whatever a reader allocates, running out of memory names the file.
    try {
        switch (choose_reader(resolved)) {
            case Reader::phu: return io::read_phu(resolved, curve_index);
            case Reader::ptu: return io::read_ptu(resolved, curve_index);
            case Reader::phd: return io::read_phd(resolved, curve_index);
            case Reader::thd: return io::read_thd(resolved, curve_index);
            case Reader::marker: return io::read_marker_ascii(resolved, curve_index);
            case Reader::generic: break;
        }
        return io::read_generic_ascii(resolved, curve_index);
    } catch (const std::bad_alloc&) {
        text::throw_out_of_memory(resolved);
    }
}

std::vector<LoadedCurve> load_curves_resolved(const std::filesystem::path& resolved) {
    namespace io = histogram_file_io;
    try {
        switch (choose_reader(resolved)) {
            case Reader::phu: return io::read_phu_curves(resolved);
            case Reader::ptu: return io::read_ptu_curves(resolved);
            case Reader::phd: return io::read_phd_curves(resolved);
            case Reader::thd: return io::read_thd_curves(resolved);
            case Reader::marker: return io::read_marker_ascii_curves(resolved);
            case Reader::generic: break;
        }
        return {io::read_generic_ascii(resolved, 0)};
    } catch (const std::bad_alloc&) {
        text::throw_out_of_memory(resolved);
    }
}

}  // namespace

LoadedCurve load_histogram(const std::filesystem::path& path, std::int64_t curve_index) {
    const std::filesystem::path resolved = resolve_path(path);
    return with_given_path(path, resolved, [&] { return load_resolved(resolved, curve_index); });
}

LoadedCurve load_picoharp(const std::filesystem::path& path, std::int64_t curve_index) {
    return load_histogram(path, curve_index);
}

std::vector<LoadedCurve> load_histogram_curves(const std::filesystem::path& path) {
    const std::filesystem::path resolved = resolve_path(path);
    return with_given_path(path, resolved, [&] { return load_curves_resolved(resolved); });
}

}  // namespace velorin::backend
