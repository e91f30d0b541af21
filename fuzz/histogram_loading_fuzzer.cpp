// SPDX-License-Identifier: MIT
// libFuzzer target: arbitrary bytes through the loading dispatch under every
// extension that steers it (PHU, PTU, PHD, THD, two text names, none). A
// velorin::Error is the expected way to refuse bad input, and its message must
// begin with the file's path and hold no control character (file content is
// quoted escaped); anything else (a crash, a sanitizer report, another
// exception, a hang, a huge allocation) is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "laplace_fit_backend/histogram_loading.h"

namespace {

const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "velorin-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    return folder;
}

void load_as(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const auto path = scratch_folder() / name;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        const auto curves = velorin::backend::load_histogram_curves(path);
        // Invariants of a successful load.
        if (curves.empty()) std::abort();
        for (std::size_t i = 0; i < curves.size(); ++i) {
            if (curves[i].curve_index != static_cast<std::int64_t>(i)) std::abort();
            if (curves[i].curve_count != static_cast<std::int64_t>(curves.size())) std::abort();
            if (curves[i].counts.empty()) std::abort();
        }
    } catch (const velorin::Error& e) {
        const std::string_view message = e.what();
        if (!message.starts_with(path.string() + ": ")) std::abort();
        for (std::size_t i = 0; i < message.size(); ++i) {
            const auto c = static_cast<unsigned char>(message[i]);
            const bool c1 = c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) < 0xA0;
            if (c < 0x20 || c == 0x7F || c1) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const char* name : {"input.phu", "input.ptu", "input.phd", "input.thd", "input.txt", "input.dat", "input"}) load_as(name, data, size);
    return 0;
}
