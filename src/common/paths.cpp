// SPDX-License-Identifier: MIT
#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace velorin {

// Uses HOME when it is set and not empty, otherwise this user's password entry, otherwise "/".
fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return fs::path(pw->pw_dir);
    return fs::path("/");
}

namespace {

// "~" and "~/x" use home_folder(), and "~name/x" uses that user's entry. Trailing slashes of the
// home are dropped before rest is joined, so a HOME of "/home/u/" with "~/data" gives
// "/home/u/data".
fs::path expand_user(const std::string& text) {
    if (text.empty() || text.front() != '~') return fs::path(text);
    const auto slash = text.find('/');
    const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
    fs::path home;
    if (user.empty()) {
        home = home_folder();
    } else {
        const passwd* pw = getpwnam(user.c_str());
        if (pw == nullptr || pw->pw_dir == nullptr) return fs::path(text);  // unknown user: keep as written
        home = fs::path(pw->pw_dir);
    }
    std::string joined = home.string();
    while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
    return fs::path(joined + rest);
}

}  // namespace

fs::path resolve_path(const fs::path& path) {
    fs::path p = expand_user(path.string());
    std::error_code ec;
    // When absolute() fails the path is kept as it is, and when weakly_canonical() fails it is
    // only normalized lexically, so resolve_path itself never throws.
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path out = fs::weakly_canonical(abs, ec);
    if (ec) out = abs.lexically_normal();
    // A trailing separator names the same entry; drop it as the platform's realpath does.
    std::string s = out.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

}  // namespace velorin
