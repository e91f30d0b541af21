// SPDX-License-Identifier: MIT
#include "common/paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace velorin {
namespace {

TEST(Paths, ResolvesTildeDotsAndLinks) {
    // The temp directory is made canonical so that the expected paths can be compared with
    // resolved ones.
    const fs::path root = fs::canonical(fs::temp_directory_path()) / "velorin_paths_test";
    // Leftovers from an earlier interrupted run are removed first.
    fs::remove_all(root);
    fs::create_directories(root / "real" / "sub");
    std::ofstream(root / "real" / "f.txt") << "x";
    fs::create_directory_symlink(root / "real", root / "link");

    // The link is resolved first and ".." is applied afterwards, so link/sub/.. lands in real.
    EXPECT_EQ(resolve_path(root / "link" / "sub" / ".." / "f.txt"), root / "real" / "f.txt");
    // Components that do not exist are kept as written after the existing prefix is resolved, and
    // "." is dropped.
    EXPECT_EQ(resolve_path(root / "link" / "missing" / "." / "x.npz"), root / "real" / "missing" / "x.npz");
    // A trailing empty component must not leave a trailing separator.
    EXPECT_EQ(resolve_path(root / "real" / "sub" / ""), root / "real" / "sub");

    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", root.c_str(), 1);
    // "~" is expanded from HOME, and links after it are still followed.
    EXPECT_EQ(resolve_path("~/link/f.txt"), root / "real" / "f.txt");
    EXPECT_EQ(resolve_path("~"), root);
    setenv("HOME", old_home.c_str(), 1);

    const fs::path cwd = fs::current_path();
    // A relative path is resolved against the current directory.
    fs::current_path(root / "real");
    EXPECT_EQ(resolve_path("sub/../f.txt"), root / "real" / "f.txt");
    // A failed EXPECT does not return, so the directory and HOME are always restored before the
    // tree is removed.
    fs::current_path(cwd);
    fs::remove_all(root);
}

}  // namespace
}  // namespace velorin
