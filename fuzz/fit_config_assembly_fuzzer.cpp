// SPDX-License-Identifier: MIT
// libFuzzer target: the configuration of `velorin-cli fit` from arbitrary
// bytes. The input is the JSON text of a configuration file, then, after each
// NUL byte, one --set item (FIELD=VALUE). A ConfigUsageError is the expected
// way to refuse bad input (its message holds no control character: what the
// user wrote is quoted escaped); an assembled configuration then goes through
// validation against a small decay and IRF, where velorin::Error is the
// expected refusal. Anything else (a crash, a sanitizer report, another
// exception, a hang, a huge allocation) is a finding.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config_assembly.h"
#include "common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t nul = input.find('\0', start);
        pieces.push_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    const std::string json_text(pieces.front());
    const std::vector<std::string> sets(pieces.begin() + 1, pieces.end());

    std::set<std::string> given;
    velorin::backend::FitConfig config;
    try {
        config = velorin::cli::assemble_fit_config(json_text, sets, given, "fuzz.json");
    } catch (const velorin::cli::ConfigUsageError& e) {
        const std::string_view message = e.what();
        for (std::size_t i = 0; i < message.size(); ++i) {
            const auto c = static_cast<unsigned char>(message[i]);
            const bool c1 = c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) < 0xA0;
            if (c < 0x20 || c == 0x7F || c1) std::abort();
        }
        return 0;
    }
    // Every name reported as given is a configuration field.
    for (const std::string& name : given) {
        bool known = false;
        for (const auto& field : velorin::backend::CONFIG_FIELDS) known = known || field.name == name;
        if (!known) std::abort();
    }
    static const std::vector<double> decay(64, 10.0);
    static const std::vector<double> irf(64, 1.0);
    try {
        config.validate(decay, std::optional<velorin::backend::CountView>(irf));
        (void)config.stop_data();
    } catch (const velorin::Error&) {
    }
    return 0;
}
