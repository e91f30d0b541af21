// SPDX-License-Identifier: MIT
// Path resolution shared by every loader and writer.
#pragma once

#include <filesystem>
#include <string>

namespace velorin {

// Returns `path` with a leading "~" or "~user" expanded to the home folder,
// made absolute against the current folder, "." and ".." removed and symbolic
// links resolved for the part of the path that exists (the rest is kept
// lexically). Never touches the file itself; never throws for a path that does
// not exist.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// The user's home folder ($HOME, else the password database, else "/").
std::filesystem::path home_folder();

}  // namespace velorin
