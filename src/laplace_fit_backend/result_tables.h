// SPDX-License-Identifier: MIT
// The result tables for other tools: the lifetime distribution, the
// populations, and one row per decay of a batch. Plain RFC 4180 CSV: a header
// row whose names carry the units ("tau_ns"), records ending in CR LF, fields
// quoted only when they hold a comma, a quote or a line break (quotes
// doubled). Reals are written in their shortest round-trip form through the
// locale-independent formatter (0.0001, 1e-05, nan); an absent value is an
// empty field; booleans are true / false.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/fit_result.h"
#include "laplace_fit_backend/populations.h"

namespace velorin::backend {

// Populations per row of the batch table; further ones are left out.
inline constexpr std::size_t TABLE_POPULATIONS = 4;

// One field as RFC 4180 wants it.
std::string csv_field(std::string_view text);
// One record: fields joined by commas, ended by CR LF.
std::string csv_record(const std::vector<std::string>& fields);

// A text cell naming a file or an error: escaped as messages are
// (velorin::escaped: control characters and bytes that are not UTF-8 as \xNN),
// and with a leading "'" when it begins with '=', '+', '-' or '@', so that a
// spreadsheet shows a file named "=1+1.phu" instead of evaluating it.
std::string table_text_cell(std::string_view text);

// The distribution and populations tables end every row with the fit they
// come from, so that a table copied away from its folder still says so:
// file (the decay's file name without its folder, as table_text_cell writes
// it), method, lambda (the λ used).

// Columns: tau_ns, k_per_ns, amplitude, photon_fraction, and with a bootstrap
// photon_fraction_p16, photon_fraction_p84 (the samples' percentiles) and
// photon_fraction_low68, photon_fraction_high68 (the band placed on the fit,
// as the window draws it); then file, method, lambda. One row per grid point,
// in the result's grid order (ascending rate, descending τ).
std::string distribution_csv(const FitResult& result, const BootstrapResult* bootstrap = nullptr);

// Columns: population, tau_peak_ns, tau_mean_ns, tau_geometric_ns, fwhm_ns,
// tau_half_low_ns, tau_half_high_ns, photon_fraction, amplitude_fraction,
// at_grid_end, and with a bootstrap the 68 % intervals (bootstrap.h)
// tau_geometric_low68_ns, tau_geometric_high68_ns, fwhm_low68_ns,
// fwhm_high68_ns, photon_fraction_low68, photon_fraction_high68; then file,
// method, lambda of `result`. One row per population of `analysis` (the
// analysis of `result`), ascending τ.
std::string populations_csv(const FitResult& result, const PopulationAnalysis& analysis,
                            const BootstrapResult* bootstrap = nullptr);

// The header of the batch table: file, curve, method, lambda, offset_bins,
// rise_time_ns, wls_chi_square_per_bin, pearson_chi_square_per_bin,
// deviance_per_bin, intensity_mean_ns, amplitude_mean_ns,
// intensity_mean_interior_ns, amplitude_mean_interior_ns, populations, then for
// p = 1 … TABLE_POPULATIONS: pop{p}_tau_ns (geometric mean), pop{p}_fwhm_ns,
// pop{p}_photon_fraction, pop{p}_amplitude_fraction, pop{p}_at_grid_end, and
// for a batch with a bootstrap its 68 % intervals pop{p}_tau_low68_ns,
// pop{p}_tau_high68_ns, pop{p}_fwhm_low68_ns, pop{p}_fwhm_high68_ns,
// pop{p}_photon_fraction_low68, pop{p}_photon_fraction_high68; and error
// (empty for a fit that succeeded).
std::string batch_table_header(bool intervals = false);
// The row of one fitted decay (file: as the user named it), with the intervals
// of `bootstrap` when given (then the header must have them).
std::string batch_table_row(const std::string& file, const FitResult& result, const PopulationAnalysis& analysis,
                            const BootstrapResult* bootstrap = nullptr);
// The row of a decay that failed: file, curve and the message, the rest empty.
std::string batch_table_failure_row(const std::string& file, std::int64_t curve, const std::string& method,
                                    const std::string& message, bool intervals = false);

// Writes `text` to `destination` ("~" expanded, made absolute, missing folders
// created); an earlier file survives a failed write. Returns the path written.
// Throws FileAccessError / MissingFileError with the platform's message.
std::filesystem::path write_table(const std::filesystem::path& destination, const std::string& text);

}  // namespace velorin::backend
