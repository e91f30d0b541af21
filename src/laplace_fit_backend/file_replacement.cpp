// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/file_replacement.h"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "common/quoting.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/path_messages.h"

namespace fs = std::filesystem;

namespace velorin::backend {

namespace {

[[noreturn]] void fail_not_regular(const fs::path& given, const fs::path& destination) {
    throw FileAccessError(naming_given_path(escaped(destination.native()) + ": not a regular file", given, destination));
}

}  // namespace

// The error_code overload reports failure instead of throwing, so the platform message goes into a
// FileAccessError; an existing folder is no error.
void create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw FileAccessError(format("{}: cannot create the folder: {}", escaped(folder.native()), ec.message()));
}

// Every destination is computed in a first pass, so an empty path or a throwing path rule stops
// the command before any file is examined.
std::vector<fs::path> output_destinations(const std::vector<OutputRequest>& outputs) {
    std::vector<fs::path> destinations;
    for (const OutputRequest& output : outputs) {
        if (output.given.empty()) throw InvalidValueError(output.label + ": the output path is empty");
        destinations.push_back(output.destination(output.given));
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        struct stat a {};
        // stat follows links, so a link is judged by its target; a missing destination is allowed
        // and then compared only by name.
        const bool a_exists = ::stat(destinations[i].c_str(), &a) == 0;
        if (a_exists && !S_ISREG(a.st_mode) && !S_ISDIR(a.st_mode)) fail_not_regular(outputs[i].given, destinations[i]);
        for (std::size_t j = 0; j < i; ++j) {
            struct stat b {};
            // Equal device and inode numbers catch two different names of one existing file, such
            // as a hard link; each pair is checked once (j < i) and the message names the earlier
            // output first.
            const bool same_file = a_exists && ::stat(destinations[j].c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                                   a.st_ino == b.st_ino;
            if (same_file || destinations[i] == destinations[j])
                throw InvalidValueError(format("{} and {} name the same file: {}", outputs[j].label, outputs[i].label,
                                               escaped(destinations[i].native())));
        }
    }
    return destinations;
}

}  // namespace velorin::backend
