// SPDX-License-Identifier: MIT
#include "core/run_control.h"

#include "common/errors.h"

namespace velorin::core {

// This goes through cancel_requested, so a RunControl without a token never throws.
void throw_if_cancelled(const RunControl& control) {
    if (control.cancel_requested()) throw CancelledError();
}

}  // namespace velorin::core
