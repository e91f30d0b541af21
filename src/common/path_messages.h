// SPDX-License-Identifier: MIT
// Messages about a file name it as the user typed it. The loaders work on the
// resolved path (links followed, made absolute), so their errors name that one;
// these helpers put the user's own words back.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "common/errors.h"

namespace velorin {

// The message's leading resolved path replaced by `given`; when `given` is a
// symbolic link and the message is about the file itself (missing, unreadable,
// not a regular file), " (a link to …)" follows.
std::string naming_given_path(const std::string& message, const std::filesystem::path& given,
                              const std::filesystem::path& resolved);

// Raises `error` again, of the same kind, worded by naming_given_path.
[[noreturn]] void rethrow_naming_given_path(const Error& error, const std::filesystem::path& given,
                                            const std::filesystem::path& resolved);

// Runs `body`; a Velorin error it raises names `given` instead of `resolved`.
template <class Body>
decltype(auto) with_given_path(const std::filesystem::path& given, const std::filesystem::path& resolved, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const CancelledError&) {
        throw;
    } catch (const Error& error) {
        rethrow_naming_given_path(error, given, resolved);
    }
}

}  // namespace velorin
