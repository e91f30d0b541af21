// SPDX-License-Identifier: MIT
#include "core/core_parameters.h"

namespace velorin::core {

CoreParameters& core_parameters() {
    static CoreParameters parameters;
    return parameters;
}

}  // namespace velorin::core
