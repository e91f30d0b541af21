// SPDX-License-Identifier: MIT
// Loading when memory runs out: the failure names the file, it is never a bare
// std::bad_alloc.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "laplace_fit_backend/histogram_loading.h"
#include "support/memory_limit.h"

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
    // Room for the program and the file's bytes, not for decoding them.
    const std::string message = test::text_under_memory_limit(160u << 20, [&] {
        std::string text_read = "loaded";
        try {
            (void)load_histogram(text);
        } catch (const velorin::Error& e) {
            text_read = e.what();
        } catch (const std::exception& e) {
            text_read = std::string("other: ") + e.what();
        }
        return text_read;
    });
    fs::remove_all(folder);
    EXPECT_EQ(message, text.string() + ": not enough memory to load the file (67,108,864 bytes)");
#endif
}

// A valid text file is read line by line: loading it needs no more than
// twice its size, its numbers included. A two-column file and a marker export
// of five-digit counts.
TEST(LoadingLimits, TextFilesLoadWithinTwiceTheirSize) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#else
    struct Case {
        const char* name;
        const char* head;
        const char* row;  // printf format of row k: a double, then k
    };
    const Case cases[] = {
        {"two columns", "", "%.3f %zu\n"},
        {"marker export", "#ns/channel\n0.004\n#counts\n", "%.0f%05zu\n"},
    };
    const fs::path folder = fs::path(VELORIN_BINARY_DIR) / "test_output" / ("loading_text_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (const auto& c : cases) {
        const fs::path text = folder / "large.txt";
        std::size_t rows = 0;
        {
            std::ofstream out(text, std::ios::binary);
            out << c.head;
            char line[64];
            for (std::size_t written = 0; written < (std::size_t{64} << 20); ++rows) {
                const double first = c.head[0] == 0 ? static_cast<double>(rows) * 0.125 : 1.0;
                const int n = std::snprintf(line, sizeof line, c.row, first, rows % 100000);
                out.write(line, n);
                written += static_cast<std::size_t>(n);
            }
        }
        const std::size_t file_bytes = fs::file_size(text);
        // Twice the file, and 16 MB for the pieces read and the allocator.
        const std::string message = test::text_under_memory_limit(2 * file_bytes + (16u << 20), [&] {
            try {
                return "loaded " + std::to_string(load_histogram(text).counts.size());
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        });
        EXPECT_EQ(message, "loaded " + std::to_string(rows)) << c.name;
    }
    fs::remove_all(folder);
#endif
}

}  // namespace
}  // namespace velorin::backend
