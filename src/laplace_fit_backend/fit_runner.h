// SPDX-License-Identifier: MIT
// run_fit: the one entry through which the program runs a fit. It snapshots
// and validates the inputs, turns the configuration into the core's settings,
// runs the analysis, and computes the Poisson quantities, residuals,
// normalised traces and statistics. It holds no shared state, so fits may run
// at once on different threads. The backend itself writes nothing to standard
// output; the core's progress lines go to the log sink of `control`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/run_control.h"
#include "laplace_fit_backend/fit_config.h"
#include "laplace_fit_backend/fit_result.h"

namespace velorin::core {
class KernelCache;
}

namespace velorin::backend {

namespace internal {

// The residual vectors, normalised traces and statistics of `r` from its
// fitted-bin vectors (data_counts, fit_counts, raw_counts, poisson_weights,
// fit_raw_mean; N values each, counts) and the run's Poisson deviance. Sums of
// squares are compensated; the per-bin values divide by max(N, 1).
void fill_fit_statistics(FitResult& r, double deviance);

// `path` made absolute ("~" expanded, symbolic links, "." and ".." resolved as
// far as it exists; it need not exist). Throws InvalidValueError "{label} is not
// a valid path: '{path}'" when the platform cannot resolve it.
std::filesystem::path _absolute_source_path(const std::filesystem::path& path, std::string_view label);

}  // namespace internal

// Runs one fit and returns its result (owning copies of everything).
//   decay_counts: the whole raw decay, any arithmetic element type (viewed only
//     until the snapshot is taken).
//   irf_counts: the whole raw IRF, or nullopt; snapshot whenever given, also
//     with the synthetic Gaussian IRF.
//   data_path / irf_path: source paths, recorded only (never opened); made
//     absolute with "~" expanded and symbolic links resolved as far as they exist.
//   data_curve_index >= 0, irf_curve_index >= 0 or nullopt: carried for the record.
// Blocks for the whole run. Throws InvalidValueError for bad arguments,
// snapshots and validation, and lets every failure of the core pass unchanged.
// `control`: cancellation token, progress callback and log sink, all optional;
// a cancelled run throws CancelledError ("Fit cancelled.") like any other
// failure. `cache` (optional): the caller's kernel cache (low_rank_kernel.h),
// so a repeated fit of the same record reuses its kernel.
// Throws RuntimeError "Not enough memory for the fit: M = {M} rates over N =
// {N} fitted bins needs about {x} GB ..." when the core runs out of memory, and
// "The fit's {quantity} is not finite: decay counts up to {max} are too large
// to fit" when counts near the top of the 64-bit range overflowed inside the
// fit (a NaN or infinite statistic or vector, or photon fractions that could
// not be normalised).
FitResult run_fit(CountView decay_counts, const std::optional<CountView>& irf_counts, const FitConfig& config,
                  const std::filesystem::path& data_path,
                  const std::optional<std::filesystem::path>& irf_path = std::nullopt,
                  std::int64_t data_curve_index = 0, std::optional<std::int64_t> irf_curve_index = std::nullopt,
                  const core::RunControl& control = {}, core::KernelCache* cache = nullptr);

}  // namespace velorin::backend
