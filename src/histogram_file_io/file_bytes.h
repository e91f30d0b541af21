// SPDX-License-Identifier: MIT
// Whole-file and first-bytes reads for the histogram readers. Shared with the
// loading dispatch of the backend; not part of the module's public surface.
#pragma once

#include <cstddef>
#include <cstdint>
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

// An open file read piecewise, for the binary readers that read only what
// their headers point at. The size is taken once when opening (0 for anything
// that is not a regular file, so such input reads as empty).
// Same errors as read_file_bytes when opening.
class FileReader {
public:
    explicit FileReader(const std::filesystem::path& path);
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader();

    std::uint64_t size() const { return size_; }

    // Reads exactly `count` bytes at `offset` into `dest`. The caller has
    // checked offset + count <= size(); a file that shrank meanwhile or an I/O
    // error throws FileAccessError naming the file.
    void read_into(std::uint64_t offset, char* dest, std::size_t count) const;
    std::string read_at(std::uint64_t offset, std::size_t count) const;

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The path as it appears at the start of every message: native form, no
// quotes, control characters and bytes that are not UTF-8 escaped as in
// velorin::escaped (a file name must not be able to forge a line).
std::string message_path(const std::filesystem::path& path);

}  // namespace velorin::histogram_file_io::internal
