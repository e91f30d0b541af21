// SPDX-License-Identifier: MIT
// Points the process's standard C++ streams at one buffer for a stretch of code.
#pragma once

#include <streambuf>

namespace velorin {

// While it lives, std::cout, std::cerr and std::clog write into `buffer` (not
// owned; it must outlive the redirect). What the streams held before is
// flushed to its old destination first; their previous buffers come back when
// the redirect is destroyed, on every way out of the scope (normal return or
// exception). Process-wide, not per thread, so only one should be alive at a time.
class StandardStreamRedirect {
public:
    explicit StandardStreamRedirect(std::streambuf* buffer);
    ~StandardStreamRedirect();
    StandardStreamRedirect(const StandardStreamRedirect&) = delete;
    StandardStreamRedirect& operator=(const StandardStreamRedirect&) = delete;

private:
    std::streambuf* saved_out_;
    std::streambuf* saved_err_;
    std::streambuf* saved_log_;
};

}  // namespace velorin
