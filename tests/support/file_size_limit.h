// SPDX-License-Identifier: MIT
// Runs a write in a child process under a file size limit, so that it fails
// part-way as on a full disk; unlike folder permissions, the limit binds root
// too.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "common/errors.h"

namespace velorin::test {

// What the write did under the limit, as the child's exit status tells it.
inline std::string write_under_size_limit(rlim_t limit_bytes, void (*write)(const void*), const void* context) {
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of killing
        const rlimit limit{limit_bytes, limit_bytes};
        // Statuses of our own, apart from the sanitizers' 1.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(13);
        try {
            write(context);
        } catch (const FileAccessError&) {
            ::_exit(10);
        } catch (...) {
            ::_exit(12);
        }
        ::_exit(11);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "the child did not exit";
    switch (WEXITSTATUS(status)) {
        case 10: return "failed with FileAccessError";
        case 11: return "reported success";
        case 12: return "threw something else than FileAccessError";
        case 13: return "could not set the limit";
        default: return "the child ended with status " + std::to_string(WEXITSTATUS(status));
    }
}

// The same for any callable.
template <class Write>
std::string write_under_size_limit(rlim_t limit_bytes, const Write& write) {
    return write_under_size_limit(
        limit_bytes, [](const void* w) { (*static_cast<const Write*>(w))(); }, &write);
}

}  // namespace velorin::test
