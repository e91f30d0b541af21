// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/result_tables.h"

#include "common/format.h"
#include "common/paths.h"
#include "common/quoting.h"
#include "laplace_fit_backend/file_replacement.h"

namespace fs = std::filesystem;

namespace velorin::backend {

namespace {

// Reals in repr's form, the same form the archive's JSON uses.
std::string number(double x) { return repr(x); }
std::string flag(bool b) { return b ? "true" : "false"; }

// These three origin columns close every distribution and population table, in the order
// origin_fields fills them.
const std::vector<std::string> ORIGIN_COLUMNS = {"file", "method", "lambda"};

std::vector<std::string> origin_fields(const FitResult& r) {
    // Only the file name goes through table_text_cell. The method and λ go in as they are and rely
    // on csv_field for quoting.
    return {table_text_cell(r.data_path.filename().string()), r.fit_method, number(r.lambda_used)};
}

}  // namespace

// Quotes a field only when it holds a comma, quote, CR or LF, doubling each inner quote: a"b
// becomes "a""b". Plain text passes unchanged, and an empty field stays empty.
std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Fields are joined by commas, and every record ends with CRLF, the last one included.
std::string csv_record(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        out += csv_field(fields[i]);
    }
    return out + "\r\n";
}

// After escaped(), a cell starting with =, +, - or @ gets a leading apostrophe so that spreadsheet
// programs show it as text instead of evaluating it as a formula. An empty cell stays empty.
std::string table_text_cell(std::string_view text) {
    std::string cell = escaped(text);
    if (!cell.empty() && std::string_view("=+-@").find(cell.front()) != std::string_view::npos) cell.insert(0, 1, '\'');
    return cell;
}

// Writes one row per grid point, in the result's own grid order rather than sorted, with k = 1/τ
// beside τ.
std::string distribution_csv(const FitResult& r, const BootstrapResult* bootstrap) {
    // The percentile columns appear when the bootstrap's p16 band has one value per grid point.
    // The 68 % columns are added on top of those only when both of their bands match the grid too.
    // Without a bootstrap, the table has the four distribution columns and the origin.
    const bool band = bootstrap != nullptr && bootstrap->photon_fraction_p16.size() == r.tau_ns.size();
    const bool placed = band && bootstrap->photon_fraction_low68.size() == r.tau_ns.size() &&
                        bootstrap->photon_fraction_high68.size() == r.tau_ns.size();
    std::vector<std::string> header = {"tau_ns", "k_per_ns", "amplitude", "photon_fraction"};
    if (band) header.insert(header.end(), {"photon_fraction_p16", "photon_fraction_p84"});
    if (placed) header.insert(header.end(), {"photon_fraction_low68", "photon_fraction_high68"});
    header.insert(header.end(), ORIGIN_COLUMNS.begin(), ORIGIN_COLUMNS.end());
    const std::vector<std::string> origin = origin_fields(r);
    std::string out = csv_record(header);
    for (std::size_t j = 0; j < r.tau_ns.size(); ++j) {
        // An alpha or photon-fraction vector shorter than the grid reads as 0 for the missing
        // points instead of failing.
        std::vector<std::string> row = {number(r.tau_ns[j]), number(1.0 / r.tau_ns[j]),
                                        number(j < r.alpha.size() ? r.alpha[j] : 0.0),
                                        number(j < r.photon_fractions.size() ? r.photon_fractions[j] : 0.0)};
        if (band) row.insert(row.end(), {number(bootstrap->photon_fraction_p16[j]),
                                         number(bootstrap->photon_fraction_p84[j])});
        if (placed) row.insert(row.end(), {number(bootstrap->photon_fraction_low68[j]),
                                           number(bootstrap->photon_fraction_high68[j])});
        row.insert(row.end(), origin.begin(), origin.end());
        out += csv_record(row);
    }
    return out;
}

// Writes one row per population, numbered from 1 in the analysis's ascending τ_peak order.
std::string populations_csv(const FitResult& result, const PopulationAnalysis& analysis,
                            const BootstrapResult* bootstrap) {
    // Interval columns need exactly one bootstrap entry per population. Otherwise they are left
    // out of the header and of every row alike, so the table stays rectangular.
    const bool intervals = bootstrap != nullptr && bootstrap->populations.size() == analysis.populations.size();
    std::vector<std::string> header = {"population",      "tau_peak_ns",     "tau_mean_ns",        "tau_geometric_ns",
                                       "fwhm_ns",         "tau_half_low_ns", "tau_half_high_ns",   "photon_fraction",
                                       "amplitude_fraction", "at_grid_end"};
    if (intervals)
        header.insert(header.end(), {"tau_geometric_low68_ns", "tau_geometric_high68_ns", "fwhm_low68_ns",
                                     "fwhm_high68_ns", "photon_fraction_low68", "photon_fraction_high68"});
    header.insert(header.end(), ORIGIN_COLUMNS.begin(), ORIGIN_COLUMNS.end());
    const std::vector<std::string> origin = origin_fields(result);
    std::string out = csv_record(header);
    for (std::size_t p = 0; p < analysis.populations.size(); ++p) {
        const Population& pop = analysis.populations[p];
        std::vector<std::string> row = {format("{}", p + 1),         number(pop.tau_peak_ns),
                                        number(pop.tau_mean_ns),      number(pop.tau_geometric_ns),
                                        number(pop.fwhm_ns),          number(pop.tau_half_low_ns),
                                        number(pop.tau_half_high_ns), number(pop.photon_fraction),
                                        number(pop.amplitude_fraction), flag(pop.at_grid_end)};
        if (intervals) {
            const PopulationIntervals& b = bootstrap->populations[p];
            row.insert(row.end(), {number(b.tau_geometric_ns.low), number(b.tau_geometric_ns.high),
                                   number(b.fwhm_ns.low), number(b.fwhm_ns.high), number(b.photon_fraction.low),
                                   number(b.photon_fraction.high)});
        }
        row.insert(row.end(), origin.begin(), origin.end());
        out += csv_record(row);
    }
    return out;
}

namespace {

// Column names are shared by batch_table_header and batch_table_failure_row so that header and
// rows agree in width. There are 14 leading columns, then 5 per TABLE_POPULATIONS slot, plus 6
// interval columns per slot when intervals is set, and error last.
std::vector<std::string> batch_columns(bool intervals) {
    std::vector<std::string> h = {"file",
                                  "curve",
                                  "method",
                                  "lambda",
                                  "offset_bins",
                                  "rise_time_ns",
                                  "wls_chi_square_per_bin",
                                  "pearson_chi_square_per_bin",
                                  "deviance_per_bin",
                                  "intensity_mean_ns",
                                  "amplitude_mean_ns",
                                  "intensity_mean_interior_ns",
                                  "amplitude_mean_interior_ns",
                                  "populations"};
    for (std::size_t p = 1; p <= TABLE_POPULATIONS; ++p) {
        for (const char* name : {"tau_ns", "fwhm_ns", "photon_fraction", "amplitude_fraction", "at_grid_end"})
            h.push_back(format("pop{}_{}", p, name));
        if (intervals)
            for (const char* name : {"tau_low68_ns", "tau_high68_ns", "fwhm_low68_ns", "fwhm_high68_ns",
                                     "photon_fraction_low68", "photon_fraction_high68"})
                h.push_back(format("pop{}_{}", p, name));
    }
    h.push_back("error");
    return h;
}

}  // namespace

std::string batch_table_header(bool intervals) { return csv_record(batch_columns(intervals)); }

// Row widths match a header built with intervals = (bootstrap != nullptr). With a bootstrap, each
// population slot takes 11 cells, left blank where the interval count does not match the analysis
// or the slot is empty. Without one, each slot takes 5 cells.
std::string batch_table_row(const std::string& file, const FitResult& r, const PopulationAnalysis& analysis,
                            const BootstrapResult* bootstrap) {
    const bool intervals = bootstrap != nullptr && bootstrap->populations.size() == analysis.populations.size();
    const LifetimeAverages& a = analysis.averages;
    std::vector<std::string> row = {file,
                                    format("{}", r.data_curve_index),
                                    r.fit_method,
                                    number(r.lambda_used),
                                    number(r.offset_used),
                                    r.tau_rise_used ? number(*r.tau_rise_used) : std::string(),
                                    number(r.wls_chi_square_per_bin),
                                    number(r.pearson_chi_square_per_bin),
                                    number(r.poisson_deviance_per_bin),
                                    number(a.intensity_mean_ns),
                                    number(a.amplitude_mean_ns),
                                    number(a.intensity_mean_interior_ns),
                                    number(a.amplitude_mean_interior_ns),
                                    format("{}", analysis.populations.size())};
    for (std::size_t p = 0; p < TABLE_POPULATIONS; ++p) {
        if (p < analysis.populations.size()) {
            const Population& pop = analysis.populations[p];
            // The pop<n>_tau_ns column holds the geometric-mean lifetime, and its interval columns
            // hold the geometric-mean interval.
            row.insert(row.end(), {number(pop.tau_geometric_ns), number(pop.fwhm_ns), number(pop.photon_fraction),
                                   number(pop.amplitude_fraction), flag(pop.at_grid_end)});
            if (intervals) {
                const PopulationIntervals& b = bootstrap->populations[p];
                row.insert(row.end(), {number(b.tau_geometric_ns.low), number(b.tau_geometric_ns.high),
                                       number(b.fwhm_ns.low), number(b.fwhm_ns.high), number(b.photon_fraction.low),
                                       number(b.photon_fraction.high)});
            } else if (bootstrap != nullptr) {
                row.insert(row.end(), 6, std::string());
            }
        } else {
            row.insert(row.end(), bootstrap != nullptr ? 11 : 5, std::string());
        }
    }
    // An empty error cell marks a fit that succeeded.
    row.push_back(std::string());
    return csv_record(row);
}

// A row for a fit that failed: every cell is blank except file, curve, method and the message in
// the final error column. It is sized from batch_columns, so it matches a header built with the
// same intervals flag.
std::string batch_table_failure_row(const std::string& file, std::int64_t curve, const std::string& method,
                                    const std::string& message, bool intervals) {
    std::vector<std::string> row(batch_columns(intervals).size());
    row[0] = file;
    row[1] = format("{}", curve);
    row[2] = method;
    row.back() = message;
    return csv_record(row);
}

// Resolves the destination, creates missing folders and replaces the file through
// replace_file_contents, as the archive does. It returns the resolved path.
fs::path write_table(const fs::path& destination, const std::string& text) {
    const fs::path path = resolve_path(destination);
    create_folders(path.parent_path());
    replace_file_contents(path, text);
    return path;
}

}  // namespace velorin::backend
