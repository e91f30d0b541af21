// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/trace_file.h"

#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "laplace_fit_backend/file_replacement.h"

namespace fs = std::filesystem;

namespace velorin::backend {

// Each output line pairs element i of the three vectors, so their lengths must match. The
// background is one scalar: the data column subtracts it from the raw counts, and the last column
// adds it back to the fit.
std::string trace_file_text(const FitResult& r) {
    const std::size_t n = r.time_ns.size();
    if (r.raw_counts.size() != n || r.fit_counts.size() != n)
        throw InvalidValueError("Exported time, data, and fit traces differ in length.");
    std::string out = "# time_ns\tdata_minus_background_counts\tfit_counts\tfit_plus_background_counts\n";
    // About 64 characters are reserved per line, so the loop appends without repeated
    // reallocation.
    out.reserve(out.size() + n * 64);
    for (std::size_t i = 0; i < n; ++i)
        out += format("{:.12g}\t{:.12g}\t{:.12g}\t{:.12g}\n", r.time_ns[i], r.raw_counts[i] - r.background,
                      r.fit_counts[i], r.fit_counts[i] + r.background);
    return out;
}

// Only a leading "~" up to the first slash is expanded through resolve_path, and the rest is
// appended unchanged: "~/runs/a" becomes the expanded "~" followed by "/runs/a".
fs::path trace_file_path(const fs::path& path) {
    fs::path expanded = path;
    std::string text = path.string();
    if (!text.empty() && text.front() == '~') {
        const auto slash = text.find('/');
        expanded = resolve_path(text.substr(0, slash));
        if (slash != std::string::npos) expanded += text.substr(slash);
    }
    const std::string name = expanded.filename().string();
    const auto dot = name.rfind('.');
    // A dot at position 0 or at the end does not count as an extension: ".trace" becomes
    // ".trace.txt" and "run." becomes "run..txt".
    const bool has_extension = dot != std::string::npos && dot != 0 && dot != name.size() - 1;
    // An empty file name, as for a path ending in a separator, gets no ".txt".
    if (!name.empty() && !has_extension) expanded += ".txt";
    return resolve_path(expanded);
}

void write_trace_file(const FitResult& result, const fs::path& destination) {
    replace_file_contents(destination, trace_file_text(result));
}

}  // namespace velorin::backend
