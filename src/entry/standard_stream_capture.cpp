// SPDX-License-Identifier: MIT
#include "entry/standard_stream_capture.h"

#include <iostream>

namespace velorin::entry {

StandardStreamCapture::StandardStreamCapture(std::streambuf& buffer)
    : saved_out_(std::cout.rdbuf()), saved_err_(std::cerr.rdbuf()), saved_log_(std::clog.rdbuf()) {
    // Flushing first sends pending output to the old destination rather than into the capture.
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(&buffer);
    std::cerr.rdbuf(&buffer);
    std::clog.rdbuf(&buffer);
}

StandardStreamCapture::~StandardStreamCapture() {
    // This flush empties what std::cout has buffered into the capture before the old buffers come
    // back.
    std::cout.flush();
    std::cout.rdbuf(saved_out_);
    std::cerr.rdbuf(saved_err_);
    std::clog.rdbuf(saved_log_);
}

}  // namespace velorin::entry
