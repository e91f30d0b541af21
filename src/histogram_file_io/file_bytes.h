// SPDX-License-Identifier: MIT
// Whole-file and first-bytes reads for the histogram readers. Shared with the
// loading dispatch of the backend; not part of the module's public surface.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace velorin::histogram_file_io::internal {

// The whole content of the file at the resolved path `path`, as bytes.
// Links are followed; anything but a regular file is refused without reading
// ("{path}: not a regular file": a FIFO, a device such as /dev/zero, a socket).
// Throws MissingFileError when it does not exist, FileAccessError when it is
// not a regular file or cannot be opened or read (a folder, no permission, an
// I/O error), and InvalidValueError when memory runs out (see
// throw_out_of_memory); every message begins with the path and ": ".
std::string read_file_bytes(const std::filesystem::path& path);

// At most the first `max_bytes` bytes of the file (fewer when it is shorter).
// Same errors as read_file_bytes.
std::string read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes);

// Throws InvalidValueError "{path}: not enough memory to load the file
// ({size} bytes)": the message for a failed allocation while a file is read,
// decoded or parsed.
[[noreturn]] void throw_out_of_memory(const std::filesystem::path& path);

// The path as it appears at the start of every message: native form, no quotes.
std::string message_path(const std::filesystem::path& path);

}  // namespace velorin::histogram_file_io::internal
