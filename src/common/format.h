// SPDX-License-Identifier: MIT
// The one way numbers become text in messages, log lines and files.
//
// fmt's own format codes ({:.4f}, {:.3e}, {:g}, {:.8g}, {:+.3f}, {:>3d},
// {:9.4g}) already match Python/printf and never consult the C locale, so they
// are used directly through velorin::format. Two forms fmt lacks are added:
//   repr(x)     shortest round-trip text of a real, Python style:
//               8330.0, 0.0001, 1e-05, 1e+16, -3.024, nan, inf
//   grouped(n)  integer with comma thousands separators: 1,234,567
// Never pass a raw double to a bare "{}": fmt would write "8330" where the
// system writes "8330.0". Wrap it in repr().
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace velorin {

std::string repr(double x);
std::string grouped(std::int64_t n);

template <typename... Args>
std::string format(fmt::format_string<Args...> pattern, Args&&... args) {
    return fmt::format(pattern, std::forward<Args>(args)...);
}

}  // namespace velorin
