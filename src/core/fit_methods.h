// SPDX-License-Identifier: MIT
// The texts of the three fit methods, as files, JSON and messages carry them,
// and their conversion to and from `FitMethod`. The backend's validation admits
// no other text.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/core_settings.h"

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

// The method a text names; nullopt for any other text.
std::optional<FitMethod> parse_fit_method(std::string_view text);

std::string_view fit_method_text(FitMethod method);

}  // namespace velorin::core
