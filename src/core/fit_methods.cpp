// SPDX-License-Identifier: MIT
#include "core/fit_methods.h"

#include <algorithm>

namespace velorin::core {

// Exact, case-sensitive comparison against the three method texts, so a text differing only in
// case or by surrounding spaces is rejected.
bool is_allowed_fit_method(std::string_view method) {
    return std::find(internal::_allowed_fit_methods.begin(), internal::_allowed_fit_methods.end(), method) !=
           internal::_allowed_fit_methods.end();
}

// The inverse of fit_method_text for the three texts; the empty string and any other text give
// nullopt.
std::optional<FitMethod> parse_fit_method(std::string_view text) {
    if (text == FIT_METHOD_POISSON_WLS) return FitMethod::poisson_wls;
    if (text == FIT_METHOD_UNWEIGHTED_NNLS) return FitMethod::unweighted_nnls;
    if (text == FIT_METHOD_POISSON_MLE) return FitMethod::poisson_mle;
    return std::nullopt;
}

std::string_view fit_method_text(FitMethod method) {
    switch (method) {
        case FitMethod::poisson_wls:
            return FIT_METHOD_POISSON_WLS;
        case FitMethod::unweighted_nnls:
            return FIT_METHOD_UNWEIGHTED_NNLS;
        case FitMethod::poisson_mle:
            return FIT_METHOD_POISSON_MLE;
    }
    // Reached only for a value outside the three named enumerators, which then gets the unweighted
    // text.
    return FIT_METHOD_UNWEIGHTED_NNLS;
}

}  // namespace velorin::core
