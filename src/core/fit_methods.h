// SPDX-License-Identifier: MIT
// The three fit-method identifiers (`CoreParameters::fit_method`). The backend's
// validation admits no other value; the core relies on that.
#pragma once

#include <array>
#include <string_view>

namespace velorin::core {

// NNLS with rows weighted by the Poisson weights; residual = weighted Euclidean norm.
inline constexpr std::string_view FIT_METHOD_POISSON_WLS = "poisson_wls";
// NNLS without weights; residual = plain Euclidean norm.
inline constexpr std::string_view FIT_METHOD_UNWEIGHTED_NNLS = "unweighted_nnls";
// Penalised Poisson maximum likelihood on the raw counts; residual = √(c·deviance).
inline constexpr std::string_view FIT_METHOD_POISSON_MLE = "poisson_mle";

namespace internal {
inline constexpr std::array<std::string_view, 3> _allowed_fit_methods = {
    FIT_METHOD_POISSON_WLS, FIT_METHOD_UNWEIGHTED_NNLS, FIT_METHOD_POISSON_MLE};
}  // namespace internal

bool is_allowed_fit_method(std::string_view method);

}  // namespace velorin::core
