// SPDX-License-Identifier: MIT
// The scoped installation of a FitConfig into the core's parameter block,
// shared by run_fit and the bootstrap. Only while internal::CORE_LOCK is held.
#pragma once

#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/errors.h"
#include "common/format.h"
#include "core/core_parameters.h"
#include "laplace_fit_backend/fit_config.h"

namespace velorin::backend::internal {

// One configuration field into the core block field of the same name. Integer
// fields the core keeps narrower than 64 bits are range-checked, so a value
// the core cannot hold fails the run instead of wrapping.
template <typename Target, typename Source>
inline void install_field(std::string_view name, Target& target, const Source& value) {
    if constexpr (std::is_integral_v<Target> && !std::is_same_v<Target, bool> &&
                  (sizeof(Target) < sizeof(Source))) {
        if (value < std::numeric_limits<Target>::min() || value > std::numeric_limits<Target>::max())
            throw InvalidValueError(format("{} = {} is beyond the range the core accepts", name, value));
        target = static_cast<Target>(value);
    } else {
        target = value;
    }
}

// Installs a configuration into the core's parameter block for one scope and
// puts every saved value back when the scope ends, however it ends (also when
// installing fails half-way). Only while CORE_LOCK is held.
class ConfiguredCore {
public:
    ConfiguredCore(const FitConfig& config, const std::filesystem::path& data_path, const std::optional<std::filesystem::path>& irf_path)
        : saved_(core::core_parameters()) {
        try {
            core::CoreParameters& p = core::core_parameters();
#define VELORIN_INSTALL_CONFIG_FIELD(type, name, default_value) install_field(#name, p.name, config.name);
            VELORIN_FIT_CONFIG_FIELDS(VELORIN_INSTALL_CONFIG_FIELD)
#undef VELORIN_INSTALL_CONFIG_FIELD
            p.stop_data = config.stop_data();
            p.path = data_path.parent_path().string() + static_cast<char>(std::filesystem::path::preferred_separator);
            p.file = data_path.filename().string();
            p.irf_file = irf_path ? irf_path->filename().string() : std::string();
            p.name_of_file = data_path.string();
            p.name_of_irf = irf_path ? irf_path->string() : std::string();
        } catch (...) {
            core::core_parameters() = std::move(saved_);
            throw;
        }
    }
    ~ConfiguredCore() { core::core_parameters() = std::move(saved_); }
    ConfiguredCore(const ConfiguredCore&) = delete;
    ConfiguredCore& operator=(const ConfiguredCore&) = delete;

private:
    core::CoreParameters saved_;
};

}  // namespace velorin::backend::internal
