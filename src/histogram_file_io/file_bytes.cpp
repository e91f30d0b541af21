// SPDX-License-Identifier: MIT
#include "histogram_file_io/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "common/quoting.h"
#include "common/errors.h"
#include "common/format.h"

namespace velorin::histogram_file_io::internal {

namespace {

// Closes the descriptor on every way out of a read.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        // A negative descriptor stands for nothing open and is not closed.
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail_errno(const std::filesystem::path& path, int error) {
    const std::string reason = std::generic_category().message(error);
    // ENOTDIR means some part of the path is not a folder, so the file is reported as missing,
    // like ENOENT.
    if (error == ENOENT || error == ENOTDIR) {
        throw MissingFileError(message_path(path) + ": no such file");
    }
    throw FileAccessError(message_path(path) + ": cannot read the file: " + reason);
}

// Opens a regular file, following links. O_NONBLOCK keeps the open itself from
// waiting for a writer when the path is a FIFO; it does not affect reading a
// regular file. Devices, FIFOs and sockets are refused before any byte is read:
// they may never end (/dev/zero) or never answer.
int open_for_reading(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor from being inherited by processes started from this one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail_errno(path, errno);
    struct stat info {};
    // Checking the open descriptor rather than the path tests the very file that was opened.
    if (::fstat(fd, &info) != 0) {
        // errno is saved first because close() may change it.
        const int error = errno;
        ::close(fd);
        fail_errno(path, error);
    }
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        // A folder is reported through the errno message ("cannot read the file: " plus the system
        // text) rather than as "not a regular file".
        fail_errno(path, EISDIR);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        throw FileAccessError(message_path(path) + ": not a regular file");
    }
    return fd;
}

// Reads until `max_bytes` or the end of the file, whichever comes first.
std::string read_up_to(const std::filesystem::path& path, std::size_t max_bytes) {
    FileDescriptor fd(open_for_reading(path));
    std::string out;
    struct stat info {};
    // The reserve is only a hint: a regular file that reports size 0 is still read until read()
    // returns 0.
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        out.reserve(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), max_bytes));
    }
    char buffer[65536];
    while (out.size() < max_bytes) {
        // Each request is capped at the remaining allowance, so out never grows past max_bytes.
        const std::size_t want = std::min(sizeof buffer, max_bytes - out.size());
        const ssize_t got = ::read(fd.get(), buffer, want);
        if (got < 0) {
            // A read interrupted by a signal is retried instead of being reported.
            if (errno == EINTR) continue;
            fail_errno(path, errno);
        }
        // read() returning 0 marks the end of the file; a prefix shorter than max_bytes ends the
        // loop here.
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

}  // namespace

std::string message_path(const std::filesystem::path& path) { return velorin::escaped(path.native()); }

void throw_out_of_memory(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload keeps a failing size lookup from throwing a different error; in that
    // case the message leaves out the size.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw InvalidValueError(message_path(path) + ": not enough memory to load the file");
    throw InvalidValueError(velorin::format("{}: not enough memory to load the file ({} bytes)", message_path(path),
                                            velorin::grouped(static_cast<std::int64_t>(size))));
}

// Running out of memory (a huge sparse file) names the file.
std::string read_file_bytes(const std::filesystem::path& path) {
    try {
        // size_t(-1) is the largest size_t, so the loop stops only at the end of the file.
        return read_up_to(path, static_cast<std::size_t>(-1));
    } catch (const std::bad_alloc&) {
        // throw_out_of_memory never returns, so no return value is needed after it.
        throw_out_of_memory(path);
    }
}

std::string read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes) {
    try {
        return read_up_to(path, max_bytes);
    } catch (const std::bad_alloc&) {
        throw_out_of_memory(path);
    }
}

// If open_for_reading throws, the object is never built and the destructor does not run; that
// function closes the descriptor on its own failure paths.
FileReader::FileReader(const std::filesystem::path& path) : path_(path), fd_(open_for_reading(path)) {
    struct stat info {};
    // size_ stays 0 when fstat fails, which callers see as an empty file.
    if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        size_ = static_cast<std::uint64_t>(info.st_size);
    }
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

void FileReader::read_into(std::uint64_t offset, char* dest, std::size_t count) const {
    while (count > 0) {
        // pread does not move the shared file offset, so reads at different offsets do not disturb
        // each other and the method can stay const.
        const ssize_t got = ::pread(fd_, dest, count, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            fail_errno(path_, errno);
        }
        // An end of file before count bytes means the file is shorter than the size taken when it
        // was opened.
        if (got == 0) throw FileAccessError(message_path(path_) + ": cannot read the file: it ended early");
        // A short read advances the destination, offset and remaining count, and the loop asks for
        // the rest.
        dest += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
}

std::string FileReader::read_at(std::uint64_t offset, std::size_t count) const {
    // The string is zero-filled first and then overwritten in place by read_into.
    std::string out(count, '\0');
    read_into(offset, out.data(), count);
    return out;
}

}  // namespace velorin::histogram_file_io::internal
