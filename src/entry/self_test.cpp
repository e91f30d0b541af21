// SPDX-License-Identifier: MIT
#include "entry/self_test.h"

#include <iostream>

namespace velorin::entry {

// Not built yet: say so and report that the self-test could not run.
int _self_test(const std::vector<std::string>& /*arguments*/) {
    std::cerr << "velorin: the packaged self-test is not available in this build\n";
    return 2;
}

}  // namespace velorin::entry
