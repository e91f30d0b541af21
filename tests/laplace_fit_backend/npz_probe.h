// SPDX-License-Identifier: MIT
// Reads a result archive back through numpy (tests/support/read_npz.py) so the
// archive is judged by the reader its users have, not by our own code.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velorin::test {

// The first Python 3 that can import numpy (the system one first: a user-level
// interpreter on PATH may lack the Debian package), or an empty text.
inline const std::string& numpy_python() {
    static const std::string python = [] {
        for (const char* candidate : {"/usr/bin/python3", "python3"}) {
            const std::string probe = std::string(candidate) + " -c 'import numpy' >/dev/null 2>&1";
            if (std::system(probe.c_str()) == 0) return std::string(candidate);
        }
        return std::string();
    }();
    return python;
}

inline bool numpy_available() { return !numpy_python().empty(); }

// The members of the archive in order, each an object with name, deflated,
// magic_ok, version, header_total, header, descr, shape, value; nullopt when
// numpy could not read it.
inline std::optional<nlohmann::json> read_npz(const std::filesystem::path& archive) {
    // Lexically, not through the file system: the data folder may not exist in a checkout.
    const std::string script = (std::filesystem::path(VELORIN_TEST_DATA_DIR).parent_path() / "support" / "read_npz.py").string();
    std::string quoted = "'";
    for (char c : archive.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    FILE* pipe = ::popen((numpy_python() + " '" + script + "' " + quoted + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string text;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    return nlohmann::json::parse(text);
}

// The member named `key` + ".npy", or a null value.
inline nlohmann::json member(const nlohmann::json& members, const std::string& key) {
    for (const auto& m : members)
        if (m["name"] == key + ".npy") return m;
    return nullptr;
}

}  // namespace velorin::test
