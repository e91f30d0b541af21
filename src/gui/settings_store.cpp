// SPDX-License-Identifier: MIT
#include "gui/settings_store.h"

#include <string>

#include <QSettings>

namespace velorin::gui {

void SettingsStore::save(const backend::FitConfig& config, const backend::PresetBootstrap& bootstrap) {
    // Overwrites whatever an earlier call stored under the same key, so only the latest saved
    // settings are kept.
    settings_.setValue(LAST_FIT_SETTINGS_KEY, QString::fromStdString(backend::config_preset_text(config, bootstrap)));
}

std::optional<SettingsStore::Restored> SettingsStore::restore(const backend::FitConfig& base) const {
    const QString text = settings_.value(LAST_FIT_SETTINGS_KEY).toString();
    // A missing key reads as an empty string, so a first start and a start after clear() both
    // return nothing here.
    if (text.isEmpty()) return std::nullopt;
    Restored restored{base, {}};
    const std::string json = text.toStdString();
    // The stored JSON is applied to a copy of base with a default bootstrap; the quoted phrase
    // names the source in any error message.
    backend::apply_config_json(restored.config, json, "the last session's settings", nullptr, &restored.bootstrap);
    // These two fields are put back after the apply, so the stored text never overrides the
    // current record's values.
    restored.config.dt = base.dt;
    restored.config.maxtime = base.maxtime;
    return restored;
}

void SettingsStore::clear() { settings_.remove(LAST_FIT_SETTINGS_KEY); }

}  // namespace velorin::gui
