// SPDX-License-Identifier: MIT
// The fit settings of the last session, restored at the next start so that a
// day's work resumes where it stopped. Stored as the preset text the File
// menu saves (the bootstrap's sample count and seed included). The bin width
// and the record stop are left out: they belong to the record that was loaded
// then, and the next record brings its own.
#pragma once

#include <optional>

#include "laplace_fit_backend/config_text.h"
#include "laplace_fit_backend/fit_config.h"

class QSettings;

namespace velorin::gui {

// The bootstrap's controls at the first start and after "Reset settings to defaults": off, seed 1.
inline constexpr int DEFAULT_BOOTSTRAP_SAMPLES = 0;
inline constexpr int DEFAULT_BOOTSTRAP_SEED = 1;

// Settings store key of the last session's fit settings (a preset's JSON text).
inline constexpr const char* LAST_FIT_SETTINGS_KEY = "last_fit_settings";

class SettingsStore {
public:
    struct Restored {
        backend::FitConfig config;
        backend::PresetBootstrap bootstrap;
    };

    // `settings` is read and written on every call; not owned, outlives this.
    explicit SettingsStore(QSettings& settings) : settings_(settings) {}

    // Keeps `config` and `bootstrap` for the next start.
    void save(const backend::FitConfig& config, const backend::PresetBootstrap& bootstrap);
    // The kept settings laid over `base`, with `base`'s dt and maxtime kept;
    // nothing when none are kept. Throws backend::ConfigTextError when the kept
    // text no longer reads (a field another version wrote), naming the field.
    std::optional<Restored> restore(const backend::FitConfig& base) const;
    // Forgets the kept settings: the next start shows the defaults.
    void clear();

private:
    QSettings& settings_;
};

}  // namespace velorin::gui
