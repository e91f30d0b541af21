// SPDX-License-Identifier: MIT
#include <iostream>

int main() {
    std::cerr << "velorin: the window is not built yet; use velorin-cli\n";
    return 2;
}
