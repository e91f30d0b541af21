// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// A new, exclusively created sibling of destination; its name on return.
int create_sibling(const fs::path& destination, fs::path& name) {
    std::random_device seed;
    std::mt19937_64 rng((static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^ static_cast<std::uint64_t>(::getpid()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = destination;
        name += format(".{:016x}.part", rng());
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) fail_write(destination, errno);
    }
    fail_write(destination, EEXIST);
}

}  // namespace

void replace_file_contents(const fs::path& destination, std::string_view bytes) {
    struct stat existing {};
    if (::stat(destination.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) fail_write(destination, EISDIR);
        if (::access(destination.c_str(), W_OK) != 0) fail_write(destination, errno);
    }

    fs::path partial;
    const int fd = create_sibling(destination, partial);
    int error = 0;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0 && error == 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno != EINTR) error = errno;
        } else {
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(partial.c_str(), destination.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(partial.c_str());
        fail_write(destination, error);
    }
}

void create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw FileAccessError(format("{}: cannot create the folder: {}", folder.string(), ec.message()));
}

}  // namespace velorin::backend
