// SPDX-License-Identifier: MIT
// Runs a piece of a test in a child process whose address space may grow by
// only `extra_bytes` beyond what it has at the start: shows that a reader
// stays within its memory budget, or fails cleanly when it cannot. Not usable
// under AddressSanitizer, whose shadow memory needs far more address space.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <string>

namespace velorin::test {

// The text `body` returns in the child; "" when the child could not be made.
inline std::string text_under_memory_limit(std::size_t extra_bytes, const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "";
    const pid_t child = ::fork();
    if (child < 0) return "";
    if (child == 0) {
        ::close(pipe_fds[0]);
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        limit.rlim_cur = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + extra_bytes;
        ::setrlimit(RLIMIT_AS, &limit);
        const std::string text = body();
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

}  // namespace velorin::test
