// SPDX-License-Identifier: MIT
// Points the process's standard C++ streams at one buffer for a stretch of code.
#pragma once

#include <streambuf>

namespace velorin::entry {

// While it lives, std::cout, std::cerr and std::clog write into `buffer` (not
// owned; it must outlive the capture). Their previous buffers come back when
// it is destroyed, on every way out of the scope. Process-wide, so only one
// capture should be alive at a time.
class StandardStreamCapture {
public:
    explicit StandardStreamCapture(std::streambuf& buffer);
    ~StandardStreamCapture();
    StandardStreamCapture(const StandardStreamCapture&) = delete;
    StandardStreamCapture& operator=(const StandardStreamCapture&) = delete;

private:
    std::streambuf* saved_out_;
    std::streambuf* saved_err_;
    std::streambuf* saved_log_;
};

}  // namespace velorin::entry
