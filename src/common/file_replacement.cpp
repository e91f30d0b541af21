// SPDX-License-Identifier: MIT
#include "common/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>

#include "common/errors.h"
#include "common/format.h"
#include "common/path_messages.h"
#include "common/quoting.h"

namespace fs = std::filesystem;

namespace velorin {

namespace {

[[noreturn]] void fail_write(const fs::path& destination, int error) {
    const std::string message =
        format("{}: cannot write the file: {}", escaped(destination.native()), std::generic_category().message(error));
    if (error == ENOENT) throw MissingFileError(message);
    throw FileAccessError(message);
}

std::string random_suffix() {
    static thread_local std::mt19937_64 rng = [] {
        std::random_device seed;
        return std::mt19937_64((static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^
                               static_cast<std::uint64_t>(::getpid()));
    }();
    return format(".{:016x}.part", rng());
}

// The file a destination names: a symbolic link is followed to its target, so
// that the link survives and the file it points to is replaced.
fs::path followed(const fs::path& destination) {
    std::error_code ec;
    if (!fs::is_symlink(destination, ec)) return destination;
    const fs::path target = fs::weakly_canonical(destination, ec);
    return ec ? destination : target;
}

// An unnamed file in the destination's folder, or -1 when the system or the
// file system offers none (or no /proc to name one by later).
int open_unnamed(const fs::path& destination) {
#ifdef O_TMPFILE
    if (::access("/proc/self/fd", F_OK) != 0) return -1;
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS) return -1;
    fail_write(destination, errno);
#else
    (void)destination;
    return -1;
#endif
}

}  // namespace

ReplacementFile::ReplacementFile(const fs::path& requested) : destination_(followed(requested)) {
    struct stat existing {};
    if (::stat(destination_.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) fail_write(destination_, EISDIR);
        if (!S_ISREG(existing.st_mode))
            throw FileAccessError(naming_given_path(escaped(destination_.native()) + ": not a regular file", requested,
                                                    destination_));
        if (::access(destination_.c_str(), W_OK) != 0) fail_write(destination_, errno);
        kept_mode_ = existing.st_mode & 07777;
    }
    fd_ = open_unnamed(destination_);
    if (fd_ >= 0) return;
    for (int attempt = 0; attempt < 100; ++attempt) {
        partial_ = destination_;
        partial_ += random_suffix();
        fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) return;
        if (errno != EEXIST) fail_write(destination_, errno);
    }
    fail_write(destination_, EEXIST);
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !partial_.empty()) ::unlink(partial_.c_str());
}

void ReplacementFile::fail(int error) const { fail_write(destination_, error); }

void ReplacementFile::commit() {
    if (kept_mode_ && ::fchmod(fd_, *kept_mode_) != 0) fail(errno);
    if (::fsync(fd_) != 0) fail(errno);
    if (partial_.empty()) commit_unnamed();
    else commit_named();
    committed_ = true;
}

void ReplacementFile::commit_unnamed() {
    const std::string self = format("/proc/self/fd/{}", fd_);
    // A new name is given atomically and only to the complete file.
    if (!kept_mode_ && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, destination_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail(errno);
        return;
    }
    if (!kept_mode_ && errno != EEXIST) fail(errno);
    // Replacing needs a rename: the complete file gets a sibling name for the
    // two calls between link and rename, the only moment a kill leaves debris.
    fs::path sibling;
    for (int attempt = 0; attempt < 100; ++attempt) {
        sibling = destination_;
        sibling += random_suffix();
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, sibling.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
        if (errno != EEXIST) fail(errno);
        sibling.clear();
    }
    if (sibling.empty()) fail(EEXIST);
    if (::rename(sibling.c_str(), destination_.c_str()) != 0) {
        const int error = errno;
        ::unlink(sibling.c_str());
        fail(error);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(errno);
}

void ReplacementFile::commit_named() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(errno);  // a deferred write may surface only here
    if (::rename(partial_.c_str(), destination_.c_str()) != 0) fail(errno);
    partial_.clear();
}

void replace_file_contents(const fs::path& destination, std::string_view bytes) {
    ReplacementFile file(destination);
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.descriptor(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            file.fail(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    file.commit();
}

}  // namespace velorin
