// SPDX-License-Identifier: MIT
// The numerical summary of a fit: the 16 (quantity, value) rows that the
// window's summary table and `velorin-cli fit` both show, numbers already
// formatted (decimal point always a full stop).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "laplace_fit_backend/fit_result.h"

namespace velorin::backend {

struct SummaryRow {
    std::string quantity;
    std::string value;            // as shown, with its unit
    std::optional<double> number; // the same value unrounded, in the unit shown (the offset in bins); absent for text rows and without a rise time
};

// Rows in display order: method, decay, IRF, fitted bins, elapsed time,
// background, lambda, offset, rise time, the method's primary statistic and
// its per-bin value, Pearson chi-square (and per bin), Poisson deviance (and
// per bin), and the sum of the photon fractions; then the Poisson deviance per
// bin of the rise, the body and the tail (fit_quality.h; "no bins" for an empty region).
std::vector<SummaryRow> summary_rows(const FitResult& result);

}  // namespace velorin::backend
