// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "common/errors.h"
#include "common/format.h"

namespace fs = std::filesystem;

namespace velorin::backend {

namespace {

[[noreturn]] void fail_write(const fs::path& destination, int error) {
    const std::string message =
        format("{}: cannot write the file: {}", destination.string(), std::generic_category().message(error));
    if (error == ENOENT) throw MissingFileError(message);
    throw FileAccessError(message);
}

[[noreturn]] void fail_not_regular(const fs::path& destination) {
    throw FileAccessError(destination.string() + ": not a regular file");
}

// Closes the descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, reporting the error a deferred write may surface only here.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

std::string random_suffix() {
    static thread_local std::mt19937_64 rng = [] {
        std::random_device seed;
        return std::mt19937_64((static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^
                               static_cast<std::uint64_t>(::getpid()));
    }();
    return format(".{:016x}.part", rng());
}

// A new, exclusively created sibling of destination; its name on return.
int create_sibling(const fs::path& destination, fs::path& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = destination;
        name += random_suffix();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) fail_write(destination, errno);
    }
    fail_write(destination, EEXIST);
}

// Writes all bytes, gives the file the kept mode and flushes it to disk; 0 or the errno.
int write_all(int fd, std::string_view bytes, std::optional<mode_t> mode) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (mode && ::fchmod(fd, *mode) != 0) return errno;
    if (::fsync(fd) != 0) return errno;
    return 0;
}

// The unnamed-file route. Returns false when the system or the file system
// offers no unnamed files (or no /proc to name one by), so the caller falls
// back to a named sibling; throws for real write failures.
bool replace_through_unnamed_file(const fs::path& destination, std::string_view bytes, std::optional<mode_t> mode) {
#ifdef O_TMPFILE
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    Descriptor fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS) return false;
        fail_write(destination, errno);
    }
    if (const int error = write_all(fd.get(), bytes, mode)) fail_write(destination, error);
    const std::string self = format("/proc/self/fd/{}", fd.get());
    // A new name is given atomically and only to the complete file.
    if (!mode && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (!mode && errno != EEXIST) {
        if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return false;
        fail_write(destination, errno);
    }
    // Replacing needs a rename: the complete file gets a sibling name for the
    // two calls between link and rename, the only moment a kill leaves debris.
    fs::path sibling;
    for (int attempt = 0; attempt < 100; ++attempt) {
        sibling = destination;
        sibling += random_suffix();
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, sibling.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
        if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return false;
        if (errno != EEXIST) fail_write(destination, errno);
        sibling.clear();
    }
    if (sibling.empty()) fail_write(destination, EEXIST);
    if (::rename(sibling.c_str(), destination.c_str()) != 0) {
        const int error = errno;
        ::unlink(sibling.c_str());
        fail_write(destination, error);
    }
    if (const int error = fd.close()) fail_write(destination, error);
    return true;
#else
    (void)destination;
    (void)bytes;
    (void)mode;
    return false;
#endif
}

void replace_through_named_sibling(const fs::path& destination, std::string_view bytes, std::optional<mode_t> mode) {
    fs::path partial;
    Descriptor fd(create_sibling(destination, partial));
    int error = write_all(fd.get(), bytes, mode);
    const int close_error = fd.close();
    if (error == 0) error = close_error;
    if (error == 0 && ::rename(partial.c_str(), destination.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(partial.c_str());
        fail_write(destination, error);
    }
}

// The file a destination names: a symbolic link is followed to its target, so
// that the link survives and the file it points to is replaced.
fs::path followed(const fs::path& destination) {
    std::error_code ec;
    if (!fs::is_symlink(destination, ec)) return destination;
    const fs::path target = fs::weakly_canonical(destination, ec);
    return ec ? destination : target;
}

}  // namespace

void replace_file_contents(const fs::path& requested, std::string_view bytes) {
    // Messages name the file actually written.
    const fs::path destination = followed(requested);
    std::optional<mode_t> kept_mode;
    struct stat existing {};
    if (::stat(destination.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) fail_write(destination, EISDIR);
        if (!S_ISREG(existing.st_mode)) fail_not_regular(destination);
        if (::access(destination.c_str(), W_OK) != 0) fail_write(destination, errno);
        kept_mode = existing.st_mode & 07777;
    }
    if (!replace_through_unnamed_file(destination, bytes, kept_mode))
        replace_through_named_sibling(destination, bytes, kept_mode);
}

void create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw FileAccessError(format("{}: cannot create the folder: {}", folder.string(), ec.message()));
}

std::vector<fs::path> output_destinations(const std::vector<OutputRequest>& outputs) {
    std::vector<fs::path> destinations;
    for (const OutputRequest& output : outputs) {
        if (output.given.empty()) throw InvalidValueError(output.label + ": the output path is empty");
        destinations.push_back(output.destination(output.given));
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        struct stat a {};
        const bool a_exists = ::stat(destinations[i].c_str(), &a) == 0;
        if (a_exists && !S_ISREG(a.st_mode) && !S_ISDIR(a.st_mode)) fail_not_regular(destinations[i]);
        for (std::size_t j = 0; j < i; ++j) {
            struct stat b {};
            const bool same_file = a_exists && ::stat(destinations[j].c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                                   a.st_ino == b.st_ino;
            if (same_file || destinations[i] == destinations[j])
                throw InvalidValueError(format("{} and {} name the same file: {}", outputs[j].label, outputs[i].label,
                                               destinations[i].string()));
        }
    }
    return destinations;
}

}  // namespace velorin::backend
