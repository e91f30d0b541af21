// SPDX-License-Identifier: MIT
#include "common/standard_streams.h"

#include <iostream>

namespace velorin {

// Pending output is flushed to the old destinations before all three streams are pointed at
// buffer. The buffer stays the caller's and must outlive this object.
StandardStreamRedirect::StandardStreamRedirect(std::streambuf* buffer)
    : saved_out_(std::cout.rdbuf()), saved_err_(std::cerr.rdbuf()), saved_log_(std::clog.rdbuf()) {
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(buffer);
    std::cerr.rdbuf(buffer);
    std::clog.rdbuf(buffer);
}

// Flushes into buffer first, then gives each stream back the buffer saved at construction.
StandardStreamRedirect::~StandardStreamRedirect() {
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(saved_out_);
    std::cerr.rdbuf(saved_err_);
    std::clog.rdbuf(saved_log_);
}

}  // namespace velorin
