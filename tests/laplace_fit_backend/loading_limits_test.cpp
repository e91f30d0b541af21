// SPDX-License-Identifier: MIT
// Loading when memory runs out: the failure names the file, it is never a bare
// std::bad_alloc.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "laplace_fit_backend/histogram_loading.h"

namespace velorin::backend {
namespace {

namespace fs = std::filesystem;

TEST(LoadingLimits, RunningOutOfMemoryNamesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#else
    const fs::path folder = fs::path(VELORIN_BINARY_DIR) / "test_output" / ("loading_limits_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // 64 MB of digits and line ends: a few hundred MB once decoded and split.
    const fs::path text = folder / "huge.txt";
    {
        std::ofstream out(text, std::ios::binary);
        const std::string block = "0 1\n1 2\n";
        for (int i = 0; i < (64 << 20) / 8; ++i) out << block;
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Room for the program and the file's bytes, not for decoding them.
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        std::ifstream status("/proc/self/statm");
        std::size_t pages = 0;
        status >> pages;
        limit.rlim_cur = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (160u << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        std::string message = "loaded";
        try {
            (void)load_histogram(text);
        } catch (const velorin::Error& e) {
            message = e.what();
        } catch (const std::exception& e) {
            message = std::string("other: ") + e.what();
        }
        (void)!::write(pipe_fds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove_all(folder);
    EXPECT_EQ(message, text.string() + ": not enough memory to load the file (67,108,864 bytes)");
#endif
}

// A valid text file is read line by line: loading it needs no more than
// twice its size, its two columns of numbers included.
TEST(LoadingLimits, TextFilesLoadWithinTwiceTheirSize) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#else
    const fs::path folder = fs::path(VELORIN_BINARY_DIR) / "test_output" / ("loading_text_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path text = folder / "large.txt";
    std::size_t rows = 0;
    {
        std::ofstream out(text, std::ios::binary);
        char line[64];
        for (std::size_t written = 0; written < (std::size_t{64} << 20); ++rows) {
            const int n = std::snprintf(line, sizeof line, "%.3f %zu\n", static_cast<double>(rows) * 0.125, rows % 1000);
            out.write(line, n);
            written += static_cast<std::size_t>(n);
        }
    }
    const std::size_t file_bytes = fs::file_size(text);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        std::ifstream status("/proc/self/statm");
        std::size_t pages = 0;
        status >> pages;
        // Twice the file, and 16 MB for the pieces read and the allocator.
        limit.rlim_cur = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + 2 * file_bytes + (16u << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        std::string message;
        try {
            message = "loaded " + std::to_string(load_histogram(text).counts.size());
        } catch (const std::exception& e) {
            message = e.what();
        }
        (void)!::write(pipe_fds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove_all(folder);
    EXPECT_EQ(message, "loaded " + std::to_string(rows));
#endif
}

}  // namespace
}  // namespace velorin::backend
