// SPDX-License-Identifier: MIT
// The packaged self-test run by "velorin --self-test [arguments]".
#pragma once

#include <string>
#include <vector>

namespace velorin::entry {

// Runs the self-test with the arguments that follow the switch and returns the
// process exit status: 0 passed, 1 a check failed, 2 it could not run.
int _self_test(const std::vector<std::string>& arguments);

}  // namespace velorin::entry
