// SPDX-License-Identifier: MIT
// Writing a whole file so that a reader never sees it half-written: the bytes
// go to a fresh file beside the destination, which then takes the
// destination's name in one rename. A failure leaves any earlier file at the
// destination untouched and removes the partial one.
#pragma once

#include <filesystem>
#include <string_view>

namespace velorin::backend {

// Replaces (or creates) `destination` with `bytes`. The parent folder must
// exist. An existing destination that the user may not write is refused, as
// opening it for writing would be. Throws FileAccessError (MissingFileError
// when a path component is missing) "{destination}: cannot write the file:
// {platform message}".
void replace_file_contents(const std::filesystem::path& destination, std::string_view bytes);

// Creates `folder` and every missing folder above it; existing ones are fine.
// Throws FileAccessError "{folder}: cannot create the folder: {platform message}".
void create_folders(const std::filesystem::path& folder);

}  // namespace velorin::backend
