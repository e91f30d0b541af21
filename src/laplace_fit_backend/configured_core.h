// SPDX-License-Identifier: MIT
// The core's parameter block set for one run of a FitConfig, shared by run_fit
// and the bootstrap: built on core::CoreParametersScope, so the core's lock is
// held and the previous block comes back on every way out.
#pragma once

#include <filesystem>
#include <optional>

#include "core/core_parameters.h"
#include "laplace_fit_backend/fit_config.h"

namespace velorin::backend::internal {

// The core block of one run: `base` with every configuration field, the stop
// channel and the source paths written over it. The core's own fields that the
// configuration does not carry (the Poisson solver's limits) keep their values.
inline core::CoreParameters run_parameters(core::CoreParameters base, const FitConfig& config,
                                           const std::filesystem::path& data_path,
                                           const std::optional<std::filesystem::path>& irf_path) {
    core::CoreParameters& p = base;
#define VELORIN_INSTALL_CONFIG_FIELD(type, name, default_value) p.name = config.name;
    VELORIN_FIT_CONFIG_FIELDS(VELORIN_INSTALL_CONFIG_FIELD)
#undef VELORIN_INSTALL_CONFIG_FIELD
    p.stop_data = config.stop_data();
    p.path = data_path.parent_path().string() + static_cast<char>(std::filesystem::path::preferred_separator);
    p.file = data_path.filename().string();
    p.irf_file = irf_path ? irf_path->filename().string() : std::string();
    p.name_of_file = data_path.string();
    p.name_of_irf = irf_path ? irf_path->string() : std::string();
    return base;
}

// For its lifetime: the core's lock held (waiting for it) and the block set
// for `config`; the previous block is restored when it ends, however it ends.
class ConfiguredCore {
public:
    ConfiguredCore(const FitConfig& config, const std::filesystem::path& data_path,
                   const std::optional<std::filesystem::path>& irf_path) {
        core::core_parameters() = run_parameters(scope_.saved(), config, data_path, irf_path);
    }
    ConfiguredCore(const ConfiguredCore&) = delete;
    ConfiguredCore& operator=(const ConfiguredCore&) = delete;

private:
    core::CoreParametersScope scope_;
};

}  // namespace velorin::backend::internal
