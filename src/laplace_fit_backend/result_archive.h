// SPDX-License-Identifier: MIT
// The result archive: one FitResult as an NPZ file (a ZIP of NPY members, each
// DEFLATE-compressed), readable without running any code. Members, in order:
// 50 fixed members, then "config_<field>" for the 35 settings in declaration
// order (the last three, config_lambda_rule, config_excitation_period_ns and
// config_kernel_bins, are newer than the others), then
// region_deviance_per_bin (3 reals: rise, body, tail) and warnings (one text,
// a line per warning), then, only with an L-curve, 4 "lcurve_" members (87 or
// 91 in all), then, only with a bootstrap, 10 "bootstrap_" members:
//   bootstrap_samples, bootstrap_seed          int64 scalars;
//   bootstrap_nph_low68, bootstrap_nph_high68  M reals, the band on the fitted
//                                              distribution (grid order, as "tau");
//   bootstrap_nph_p16, bootstrap_nph_p84       M reals, the samples' percentiles;
//   bootstrap_tau_mean_ns_68, bootstrap_tau_geometric_ns_68, bootstrap_fwhm_ns_68,
//   bootstrap_photon_fraction_68               P × 2 reals, (low, high) of each
//                                              population's 68 % interval (bootstrap.h);
// and last, only for the decay of an image region, data_region: one text, the
// region's name ("rectangle 10,12,40,50 (1271 pixels)", "mask /abs/cells.tif
// (830 pixels)").
#pragma once

#include <filesystem>
#include <string>

#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/fit_config.h"
#include "laplace_fit_backend/fit_result.h"
#include "laplace_fit_backend/npy.h"

namespace velorin::backend {

// Writes `result` (read only) to `path` and returns the absolute path written.
// The path: a leading "~" expanded; unless the final component already ends in
// ".npz" (any letter case) its extension is replaced by ".npz", or ".npz" is
// appended when it has none (a dot that is the first or last character does
// not start an extension); made absolute with symbolic links resolved as far
// as it exists. Missing folders are created (and stay if writing then fails).
// The archive is written whole beside the destination and renamed over it, so
// an earlier archive there survives any failure.
// Throws InvalidValueError for a path without a final component, and
// FileAccessError / MissingFileError with the platform's message when a folder
// cannot be created or the file cannot be written.
// `bootstrap`, when given, is the bootstrap of `result` (read only).
std::filesystem::path save_result_npz(const FitResult& result, const std::filesystem::path& path,
                                      const BootstrapResult* bootstrap = nullptr);

// The archive's members as save_result_npz writes them, in order (another
// archive embeds them, e.g. the pixel fits' global fit).
NpzMembers result_archive_members(const FitResult& result, const BootstrapResult* bootstrap = nullptr);

// The destination save_result_npz writes to for `path` (the extension rule and
// resolution above), without touching the file system.
std::filesystem::path result_archive_path(const std::filesystem::path& path);

// The configuration as one line of JSON: keys in ascending code-point order,
// ", " and ": " separators, non-ASCII as \u escapes, reals in their shortest
// round-trip form (788 characters for the defaults).
std::string config_json(const FitConfig& config);

}  // namespace velorin::backend
