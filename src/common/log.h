// SPDX-License-Identifier: MIT
// Progress lines of the core and the backend. Each line goes to standard output
// whole and is flushed at once, so a redirected stream (window log, self-test)
// sees it as soon as it is written.
#pragma once

#include <iostream>
#include <string_view>

namespace velorin {

inline void log_line(std::string_view line) {
    std::cout << line << '\n';
    std::cout.flush();
}

}  // namespace velorin
