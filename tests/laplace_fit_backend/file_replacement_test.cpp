// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/file_replacement.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "laplace_fit_backend/result_archive.h"
#include "laplace_fit_backend/trace_file.h"

namespace velorin::backend {
namespace {

namespace fs = std::filesystem;

// Each test works in a folder of its own under the build directory. The folder is wiped before and
// after the test, so entries() sees only what the test created.
class FileReplacement : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's folders.
        folder_ = fs::path(VELORIN_BINARY_DIR) / "test_output" / ("file_replacement_" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    static std::string content(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Lists only the folder's direct children by file name, so any temporary file a replacement
    // leaves beside its target shows up here.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder_)) names.insert(e.path().filename().string());
        return names;
    }

    fs::path folder_;
};

TEST_F(FileReplacement, NodesThatAreNotRegularFilesStayUntouched) {
    const fs::path fifo = folder_ / "pipe.npz";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // device.npz is a link to a character device, and to_pipe.txt is a link to the FIFO. Neither
    // is a regular file, whatever its suffix.
    fs::create_symlink("/dev/null", folder_ / "device.npz");
    fs::create_symlink(fifo, folder_ / "to_pipe.txt");
    struct Case {
        fs::path destination;
        std::string message;
    };
    // For a link, the message adds the target in parentheses after the link's own path.
    const Case cases[] = {
        {fifo, fifo.string() + ": not a regular file"},
        {folder_ / "device.npz", (folder_ / "device.npz").string() + ": not a regular file (a link to /dev/null)"},
        {folder_ / "to_pipe.txt",
         (folder_ / "to_pipe.txt").string() + ": not a regular file (a link to " + fifo.string() + ")"},
    };
    for (const auto& c : cases) {
        try {
            replace_file_contents(c.destination, "bytes");
            ADD_FAILURE() << c.destination << " was replaced";
        } catch (const FileAccessError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Each refusal leaves every node as it was: same kind, same links, and no new names in the
    // folder.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(folder_ / "device.npz"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_EQ(entries(), (std::set<std::string>{"pipe.npz", "device.npz", "to_pipe.txt"}));
}

TEST_F(FileReplacement, ReplacingKeepsModeAndLinkAndLeavesNothingElse) {
    struct Case {
        const char* name;
        mode_t mode;
    };
    // Modes 0444, 0600 and 0664. Each case starts as a file holding "old" with that mode set by
    // chmod.
    for (const Case c : {Case{"read_only.npz", 0444}, Case{"private.txt", 0600}, Case{"shared.txt", 0664}}) {
        const fs::path path = folder_ / c.name;
        std::ofstream(path) << "old";
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        // A 0444 file stays writable only for a privileged process, so that case runs only then
        // and is skipped otherwise.
        if (::access(path.c_str(), W_OK) != 0) continue;  // not root: a 444 file is refused, as documented
        replace_file_contents(path, "new content");
        EXPECT_EQ(content(path), "new content");
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The mask 07777 keeps the permission and special bits and drops the file-type bits of
        // st_mode.
        EXPECT_EQ(info.st_mode & 07777, c.mode) << c.name;
    }
    // Through a link: the file it points to is replaced, the link stays.
    std::ofstream(folder_ / "target.txt") << "old";
    // The link's target is relative, so it resolves inside the folder.
    fs::create_symlink("target.txt", folder_ / "link.txt");
    replace_file_contents(folder_ / "link.txt", "through the link");
    EXPECT_TRUE(fs::is_symlink(folder_ / "link.txt"));
    EXPECT_EQ(content(folder_ / "target.txt"), "through the link");
    // A new file; nothing besides the named files is left in the folder.
    replace_file_contents(folder_ / "new.txt", "fresh");
    EXPECT_EQ(content(folder_ / "new.txt"), "fresh");
    // link.txt is still listed and is still a link, so replacing through it wrote into target.txt
    // and did not swap the link out.
    EXPECT_EQ(entries(), (std::set<std::string>{"read_only.npz", "private.txt", "shared.txt", "target.txt", "link.txt",
                                                "new.txt"}));
}

// A process killed while it writes leaves the old file or the new one, and no
// partial file beside them.
TEST_F(FileReplacement, KilledWriterLeavesNoDebris) {
    const fs::path destination = folder_ / "res.npz";
    std::ofstream(destination) << "old";
    // 32u << 20 is 33,554,432 bytes, big enough that a write is likely still going when one of the
    // delays runs out.
    const std::string big(32u << 20, 'x');
    for (const int delay_ms : {0, 1, 3, 10, 30}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child loops forever replacing the file and never returns into the test framework;
        // only the SIGKILL ends it.
        if (child == 0) {
            for (;;) replace_file_contents(destination, big);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Only res.npz may remain; any other name would be a partial file left by the killed
        // writer.
        EXPECT_EQ(entries(), std::set<std::string>{"res.npz"}) << "after " << delay_ms << " ms";
        const auto size = fs::file_size(destination);
        // 3 bytes is "old"; any size other than 3 or big.size() would be a torn file.
        EXPECT_TRUE(size == 3 || size == big.size()) << size;
    }
}

TEST_F(FileReplacement, OutputsOfOneCommandMustBeNamedAndDistinct) {
    std::ofstream(folder_ / "a.npz") << "x";
    // hard.txt is a second name for the same file as a.npz, so only comparing the files themselves
    // finds the clash.
    fs::create_hard_link(folder_ / "a.npz", folder_ / "hard.txt");
    // a has no suffix. The fourth case expects it to clash with an explicit a.npz, so the
    // comparison is made after each request's path function has been applied.
    const fs::path a = folder_ / "a";
    struct Case {
        std::vector<OutputRequest> outputs;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {{{"--out", a, result_archive_path}, {"--traces", folder_ / "t", trace_file_path}}, ""},
        {{{"--out", "", result_archive_path}}, "--out: the output path is empty"},
        {{{"--out", a, result_archive_path}, {"--traces", "", trace_file_path}}, "--traces: the output path is empty"},
        {{{"--out", a, result_archive_path}, {"--traces", folder_ / "a.npz", trace_file_path}},
         "--out and --traces name the same file: " + (folder_ / "a.npz").string()},
        {{{"--out", folder_ / "x/../a.NPZ", result_archive_path}, {"--traces", folder_ / "a.NPZ", trace_file_path}},
         "--out and --traces name the same file: " + (folder_ / "a.NPZ").string()},
        {{{"--out", a, result_archive_path}, {"--traces", folder_ / "hard.txt", trace_file_path}},
         "--out and --traces name the same file: " + (folder_ / "hard.txt").string()},
    };
    // x must exist for x/../a.NPZ to resolve on the file system to the same file as a.NPZ.
    fs::create_directories(folder_ / "x");
    for (const auto& c : cases) {
        try {
            const auto destinations = output_destinations(c.outputs);
            EXPECT_EQ(c.message, "");
            EXPECT_EQ(destinations.size(), c.outputs.size());
        } catch (const InvalidValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A FIFO as a destination is refused already while the destinations are worked out, with
    // FileAccessError rather than InvalidValueError.
    ASSERT_EQ(::mkfifo((folder_ / "p.txt").c_str(), 0644), 0);
    EXPECT_THROW(output_destinations({{"--traces", folder_ / "p.txt", trace_file_path}}), FileAccessError);
}

}  // namespace
}  // namespace velorin::backend
