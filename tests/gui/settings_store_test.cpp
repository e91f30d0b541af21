// SPDX-License-Identifier: MIT
#include "gui/settings_store.h"

#include <QPlainTextEdit>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "gui/fit_support.h"
#include "laplace_fit_backend/config_text.h"

namespace velorin::gui {
namespace {

std::string text_of(const backend::FitConfig& config, const backend::PresetBootstrap& bootstrap = {}) {
    return backend::config_preset_text(config, bootstrap);
}

// Every field comes back except the record's bin width and stop, which stay
// the base's; nothing kept gives nothing; a text this version cannot read
// throws naming its field.
TEST(SettingsStore, KeepsEverySettingButTheRecordsOwn) {
    test::qt_application();
    QTemporaryDir scratch;
    QSettings settings(scratch.filePath("store.ini"), QSettings::IniFormat);
    SettingsStore store(settings);
    const backend::FitConfig base;
    EXPECT_FALSE(store.restore(base).has_value());

    backend::FitConfig used;
    used.dt = 0.016000000759959221;
    used.maxtime = 65.5;
    used.start_data = 12;
    used.fit_method = "poisson_mle";
    used.lambda_rule = "discrepancy";
    used.M = 77;
    used.k_max = 12.5;
    used.offset_irf = -0.5;
    used.include_rise_time = false;
    used.use_gaussian_irf = true;
    store.save(used, {.samples = 200, .seed = 7});

    const auto restored = store.restore(base);
    ASSERT_TRUE(restored.has_value());
    backend::FitConfig expected = used;
    expected.dt = base.dt;
    expected.maxtime = base.maxtime;
    EXPECT_EQ(text_of(restored->config), text_of(expected));
    EXPECT_EQ(restored->bootstrap.samples, 200);
    EXPECT_EQ(restored->bootstrap.seed, 7);

    settings.setValue(LAST_FIT_SETTINGS_KEY, QStringLiteral("{\"fit_methd\": \"poisson_mle\"}"));
    try {
        store.restore(base);
        ADD_FAILURE() << "an unreadable text was restored";
    } catch (const backend::ConfigTextError& error) {
        EXPECT_NE(std::string(error.what()).find("fit_methd"), std::string::npos) << error.what();
    }
    store.clear();
    EXPECT_FALSE(store.restore(base).has_value());
}

class RememberedSettings : public testing::Test {
protected:
    QString log() const { return window->log_view->toPlainText(); }
    test::WindowHarness harness;
    std::unique_ptr<FitMainWindow> window = harness.make_window();
};

// Closing keeps the settings; the next window starts with them, but with the
// default bin width and record stop, not the last record's.
TEST_F(RememberedSettings, TheNextStartHasTheLastSettingsButNotTheRecordsOwn) {
    test::load_inputs(*window, harness, test::small_record().decay, test::small_record().irf);
    test::set_small_settings(*window, "poisson_mle");
    window->bootstrap_samples->setValue(50);
    const backend::FitConfig before = window->_config();
    ASSERT_NE(before.dt, backend::FitConfig{}.dt);  // the record's own
    ASSERT_TRUE(window->close());

    window = harness.make_window();
    backend::FitConfig expected = before;
    expected.dt = backend::FitConfig{}.dt;
    expected.maxtime = backend::FitConfig{}.maxtime;
    EXPECT_EQ(text_of(window->_config()), text_of(expected));
    EXPECT_EQ(window->bootstrap_samples->value(), 50);
    EXPECT_TRUE(log().contains(QStringLiteral("Fit settings of the last session restored")));
}

// Reset brings back the defaults; a loaded decay keeps its bin width and stop
// as when it was loaded into a fresh window.
TEST_F(RememberedSettings, ResetBringsBackTheDefaults) {
    window->_reset_settings_to_defaults();
    const std::string defaults = text_of(window->_config());
    EXPECT_EQ(defaults, text_of(backend::FitConfig{}));

    test::load_inputs(*window, harness, test::small_record().decay, test::small_record().irf);
    const std::string loaded = text_of(window->_config());
    ASSERT_NE(loaded, defaults);
    test::set_small_settings(*window, "unweighted_nnls");
    window->auto_offset->setChecked(!window->auto_offset->isChecked());
    window->bootstrap_samples->setValue(9);
    window->bootstrap_seed->setValue(99);
    window->_reset_settings_to_defaults();
    EXPECT_EQ(text_of(window->_config()), loaded);
    EXPECT_EQ(window->bootstrap_samples->value(), 0);
    EXPECT_EQ(window->bootstrap_seed->value(), 1);
    EXPECT_TRUE(log().endsWith(QStringLiteral("Settings reset to the defaults; the loaded decay keeps its own bin "
                                              "width and record stop.\n")));
}

// Kept settings this version cannot take start the window with the defaults,
// say so once, and are forgotten.
TEST_F(RememberedSettings, UnreadableKeptSettingsAreDroppedWithALine) {
    QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION)
        .setValue(LAST_FIT_SETTINGS_KEY, QStringLiteral("{\"M\": -3}"));
    window = harness.make_window();
    EXPECT_EQ(text_of(window->_config()), text_of(backend::FitConfig{}));
    EXPECT_TRUE(log().contains(QStringLiteral("The last session's settings were not restored: "))) << log().toStdString();
    EXPECT_FALSE(QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION).contains(LAST_FIT_SETTINGS_KEY));
}

}  // namespace
}  // namespace velorin::gui
