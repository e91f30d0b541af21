// SPDX-License-Identifier: MIT
#include "core/fit_methods.h"

#include <algorithm>

namespace velorin::core {

bool is_allowed_fit_method(std::string_view method) {
    return std::find(internal::_allowed_fit_methods.begin(), internal::_allowed_fit_methods.end(), method) !=
           internal::_allowed_fit_methods.end();
}

}  // namespace velorin::core
