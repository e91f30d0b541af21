// SPDX-License-Identifier: MIT
#include "common/path_messages.h"

#include <system_error>

#include "common/quoting.h"

namespace fs = std::filesystem;

namespace velorin {

namespace {

// The error_code form makes a path that is missing or cannot be examined count as not a link,
// instead of throwing.
bool is_link(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(path, ec);
}

}  // namespace

std::string naming_given_path(const std::string& message, const fs::path& given, const fs::path& resolved) {
    // Both paths are escaped before comparing, to match the escaped form in which a path appears
    // in the message.
    const std::string from = escaped(resolved.native());
    const std::string to = escaped(given.native());
    if (from == to || !message.starts_with(from)) return message;
    std::string out = to + message.substr(from.size());
    const bool about_the_file = message.ends_with(": not a regular file") || message.ends_with(": no such file") ||
                                message.find(": cannot read the file: ") != std::string::npos;
    // The link note is added only for messages about the file itself, not for errors in its
    // contents.
    if (about_the_file && is_link(given)) out += " (a link to " + from + ")";
    return out;
}

void rethrow_naming_given_path(const Error& error, const fs::path& given, const fs::path& resolved) {
    const std::string text = naming_given_path(error.what(), given, resolved);
    // The first matching kind is thrown again with the new text. Any other Error is rethrown
    // unchanged by the bare throw, which needs an exception being handled, as in with_given_path.
    if (dynamic_cast<const MissingFileError*>(&error)) throw MissingFileError(text);
    if (dynamic_cast<const FileAccessError*>(&error)) throw FileAccessError(text);
    if (dynamic_cast<const InvalidValueError*>(&error)) throw InvalidValueError(text);
    if (dynamic_cast<const TypeError*>(&error)) throw TypeError(text);
    if (dynamic_cast<const RuntimeError*>(&error)) throw RuntimeError(text);
    throw;
}

}  // namespace velorin
