// SPDX-License-Identifier: MIT
// Settings to configuration, the enabling rule, the busy lock, the window's own
// validation rules and the wiring of every control.
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStatusBar>

#include "common/errors.h"
#include "common/format.h"
#include "gui/exact_values.h"
#include "gui/fit_main_window.h"
#include "gui/plot_panel.h"
#include "laplace_fit_backend/config_text.h"

namespace velorin::gui {

// Maps each configuration field name to its control. _config, _check_settings and _apply_settings
// each cast the control by the field's member type: string to QComboBox, bool to QAbstractButton,
// int64 to QSpinBox, and anything else to QDoubleSpinBox. A field in CONFIG_FIELDS without a row
// makes control_of throw std::logic_error, and a row with the wrong widget type breaks the cast.
std::vector<std::pair<std::string_view, QWidget*>> FitMainWindow::_field_controls() const {
    // One control per FitConfig field; the IRF source is the synthetic radio button.
    return {
        {"fit_method", fit_method},
        {"back", back},
        {"background_start_bin", background_start_bin},
        {"background_stop_bin", background_stop_bin},
        {"irf_background_start_bin", irf_background_start_bin},
        {"irf_background_stop_bin", irf_background_stop_bin},
        {"start_data", start_data},
        {"maxtime", maxtime},
        {"dt", dt},
        {"poisson_variance_floor", poisson_variance_floor},
        {"include_background_uncertainty", include_background_uncertainty},
        {"regularize_normalized_alpha", regularize_normalized_alpha},
        {"auto_offset", auto_offset},
        {"offset_irf", offset_irf},
        {"offset_search_min", offset_search_min},
        {"offset_search_max", offset_search_max},
        {"use_gaussian_irf", gaussian_irf_radio},
        {"irf_sigma_ns", irf_sigma_ns},
        {"include_rise_time", include_rise_time},
        {"auto_rise", auto_rise},
        {"tau_rise_fixed", tau_rise_fixed},
        {"tau_rise_min", tau_rise_min},
        {"tau_rise_max", tau_rise_max},
        {"auto_tau_rise_max", auto_tau_rise_max},
        {"n_alternating_iter", n_alternating_iter},
        {"k_min", k_min},
        {"k_max", k_max},
        {"M", M},
        {"n_lambda_test", n_lambda_test},
        {"lambda_start", lambda_start},
        {"lambda_min", lambda_min},
        {"lambda_max", lambda_max},
        {"lambda_rule", lambda_rule},
        {"excitation_period_ns", excitation_period_ns},
        {"kernel_bins", kernel_bins},
    };
}

// Appends the backend's field description to any existing tooltip, with a blank line between them.
// For example, an own tip "X" becomes "X", a blank line, then "dt: …". Names the backend does not
// know are skipped.
void FitMainWindow::_add_settings_reference_tooltips() {
    for (const auto& [name, widget] : _field_controls()) {
        const backend::ConfigField* field = backend::find_config_field(name);
        if (field == nullptr) continue;
        // string_view data is not null-terminated, so each length is passed explicitly.
        const QString entry = QString::fromUtf8(name.data(), static_cast<int>(name.size())) + QStringLiteral(": ") +
                              QString::fromUtf8(field->description.data(), static_cast<int>(field->description.size()));
        const QString own = widget->toolTip();
        widget->setToolTip(own.isEmpty() ? entry : own + QStringLiteral("\n\n") + entry);
    }
}

namespace {

// A linear search through a few dozen rows. An unknown name means the table and CONFIG_FIELDS
// disagree, so it throws std::logic_error.
QWidget* control_of(const std::vector<std::pair<std::string_view, QWidget*>>& controls, std::string_view name) {
    for (const auto& [field, widget] : controls)
        if (field == name) return widget;
    throw std::logic_error("no control for the configuration field " + std::string(name));
}

}  // namespace

// Builds the configuration by walking CONFIG_FIELDS and reading each control according to its
// member's type. Members not listed there keep their FitConfig defaults. Combo boxes give their
// item data, not their shown text.
backend::FitConfig FitMainWindow::_config() const {
    const auto controls = _field_controls();
    backend::FitConfig config;
    for (const backend::ConfigField& field : backend::CONFIG_FIELDS) {
        QWidget* widget = control_of(controls, field.name);
        // field.member is a variant of pointers to members. The lambda deduces T from the member,
        // and if constexpr picks the matching read.
        std::visit(
            [&](auto member) {
                using T = std::remove_cvref_t<decltype(config.*member)>;
                if constexpr (std::is_same_v<T, std::string>)
                    config.*member = static_cast<QComboBox*>(widget)->currentData().toString().toStdString();
                else if constexpr (std::is_same_v<T, bool>)
                    config.*member = static_cast<QAbstractButton*>(widget)->isChecked();
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    config.*member = static_cast<QSpinBox*>(widget)->value();
                else
                    config.*member = exact_value(static_cast<QDoubleSpinBox*>(widget));
            },
            field.member);
    }
    return config;
}

// Throws a ConfigTextError prefixed with the source, for example "preset.txt: field 'k_max' is
// 500, outside the control's range 1 to 200". Boolean fields always fit their control and are not
// checked.
void FitMainWindow::_check_settings(const backend::FitConfig& config, const QString& source) const {
    const auto controls = _field_controls();
    // refuse throws, so the first field that does not fit ends the check.
    const auto refuse = [&](std::string_view field, const std::string& why) {
        throw backend::ConfigTextError(velorin::format("{}: field '{}' {}", source.toStdString(), field, why));
    };
    // Every value is checked against its control before any control changes.
    for (const backend::ConfigField& field : backend::CONFIG_FIELDS) {
        QWidget* widget = control_of(controls, field.name);
        std::visit(
            [&](auto member) {
                using T = std::remove_cvref_t<decltype(config.*member)>;
                const T& value = config.*member;
                if constexpr (std::is_same_v<T, std::string>) {
                    // A negative index means no entry carries that data. The message calls the
                    // control "λ rule" or "kernel bins" for those two, and "fit method" for every
                    // other string field.
                    if (static_cast<QComboBox*>(widget)->findData(QString::fromStdString(value)) < 0)
                        refuse(field.name, velorin::format("names no {} of the window: '{}'",
                                                           widget == lambda_rule   ? "λ rule"
                                                           : widget == kernel_bins ? "kernel bins"
                                                                                   : "fit method",
                                                           value));
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    const auto* box = static_cast<QSpinBox*>(widget);
                    if (value < box->minimum() || value > box->maximum())
                        refuse(field.name, velorin::format("is {}, outside the control's range {} to {}", value,
                                                           box->minimum(), box->maximum()));
                } else if constexpr (std::is_same_v<T, double>) {
                    const auto* box = static_cast<QDoubleSpinBox*>(widget);
                    // The test is written as a negation so that a NaN, which fails both
                    // comparisons, is refused too.
                    if (!(value >= box->minimum() && value <= box->maximum()))
                        refuse(field.name, velorin::format("is {:g}, outside the control's range {:g} to {:g}", value,
                                                           box->minimum(), box->maximum()));
                }
            },
            field.member);
    }
}

// Checking first means a refused configuration leaves every control unchanged. Each set below
// fires its control's own signals, so the preview and the settings note update during the loop as
// well.
void FitMainWindow::_apply_settings(const backend::FitConfig& config, const QString& source) {
    _check_settings(config, source);
    const auto controls = _field_controls();
    // The preset's own offsets stand for a placed Gaussian centre: switching
    // to the synthetic source must not place it from the decay over them.
    if (config.use_gaussian_irf) _gaussian_initialised = true;
    (config.use_gaussian_irf ? gaussian_irf_radio : real_irf_radio)->setChecked(true);
    for (const backend::ConfigField& field : backend::CONFIG_FIELDS) {
        QWidget* widget = control_of(controls, field.name);
        std::visit(
            [&](auto member) {
                using T = std::remove_cvref_t<decltype(config.*member)>;
                const T& value = config.*member;
                if constexpr (std::is_same_v<T, std::string>) {
                    auto* box = static_cast<QComboBox*>(widget);
                    // _check_settings has already ensured that findData returns a valid index
                    // here.
                    box->setCurrentIndex(box->findData(QString::fromStdString(value)));
                } else if constexpr (std::is_same_v<T, bool>) {
                    // The IRF source was set above through its pair of radio buttons; the loop
                    // leaves the Gaussian radio alone.
                    if (widget != gaussian_irf_radio) static_cast<QAbstractButton*>(widget)->setChecked(value);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    // The narrowing to int is in range because _check_settings compared the value
                    // with the spin box's own limits.
                    static_cast<QSpinBox*>(widget)->setValue(static_cast<int>(value));
                } else {
                    set_exact_value(static_cast<QDoubleSpinBox*>(widget), value);
                }
            },
            field.member);
    }
    _update_enabled_states();
    _update_preview();
}

// Derives each control's enabled state from the current choices only, so it can be called after
// any change. For example, with automatic offset on and rise off, n_alternating_iter stays
// enabled.
void FitMainWindow::_update_enabled_states() {
    const bool real = real_irf_radio->isChecked();
    const bool background = back->isChecked();
    const bool wls = fit_method->currentData().toString() == QLatin1String("poisson_wls");
    const bool automatic_offset = auto_offset->isChecked();
    const bool rise = include_rise_time->isChecked();
    const bool automatic_rise = rise && auto_rise->isChecked();
    // A value of 1 means a manual λ. 2 counts as an L-curve here but is refused by
    // _extra_validation.
    const bool lcurve = n_lambda_test->value() > 1;

    for (QWidget* w : std::initializer_list<QWidget*>{load_irf_button, irf_path, irf_metadata, irf_channel_selector})
        w->setEnabled(real);
    irf_sigma_ns->setEnabled(!real);
    background_start_bin->setEnabled(background);
    background_stop_bin->setEnabled(background);
    irf_background_start_bin->setEnabled(background && real);
    irf_background_stop_bin->setEnabled(background && real);
    poisson_variance_floor->setEnabled(wls);
    include_background_uncertainty->setEnabled(background && wls);
    offset_irf->setEnabled(!automatic_offset);
    offset_search_min->setEnabled(automatic_offset);
    offset_search_max->setEnabled(automatic_offset);
    auto_rise->setEnabled(rise);
    tau_rise_fixed->setEnabled(rise && !automatic_rise);
    tau_rise_min->setEnabled(automatic_rise);
    tau_rise_max->setEnabled(automatic_rise);
    auto_tau_rise_max->setEnabled(automatic_rise && automatic_offset);
    n_alternating_iter->setEnabled(automatic_offset || automatic_rise);
    lambda_min->setEnabled(lcurve);
    lambda_max->setEnabled(lcurve);
    lambda_rule->setEnabled(lcurve);
}

void FitMainWindow::_set_busy(bool busy) {
    // The timer restarts only when the state actually changes, so repeated calls do not lengthen
    // the click guard.
    if (busy != _busy) _run_role_changed.start();
    _busy = busy;
    settings_scroll->setEnabled(!busy);
    input_group_box->setEnabled(!busy);
    // The run button stays live: while busy it cancels the fit.
    run_button->setEnabled(true);
    run_button->setText(busy ? QStringLiteral("Cancel fit") : QStringLiteral("Run selected fit"));
    run_button->setToolTip(busy ? QStringLiteral("Stop the running fit at its next check. The previous result stays "
                                                 "on show, marked as previous.")
                                : RUN_BUTTON_TOOLTIP);
    if (busy) {
        statusBar()->showMessage(QStringLiteral("Fit in progress…"));
        return;
    }
    // A completion or failure message stays for its stated time.
    const bool message_in_force = !_timed_status.isEmpty() && statusBar()->currentMessage() == _timed_status;
    // A timed message still on show keeps its time; otherwise the bar reads "Ready".
    if (!message_in_force) statusBar()->showMessage(QStringLiteral("Ready"));
}

// Throws InvalidValueError, which _start_fit catches together with the backend's errors.
void FitMainWindow::_extra_validation(const backend::FitConfig& config) {
    if (config.n_lambda_test == 2)
        throw InvalidValueError("Use 1 lambda test for manual mode, or at least 3 for an L-curve.");
    // fitted_bins is computed before the early return but used only in the Gaussian check below.
    const double fitted_bins = static_cast<double>(config.stop_data() - config.start_data);
    if (!config.use_gaussian_irf) return;
    const double sigma_bins = config.irf_sigma_ns / config.dt;
    const double lowest = -8.0 * sigma_bins;
    // The centre may lie up to eight σ outside the fitted bins. For example, with σ 0.1 ns, dt
    // 0.05 ns and 1000 fitted bins, σ is 2 bins, so the allowed range is −16 to 1015.
    const double highest = fitted_bins - 1.0 + 8.0 * sigma_bins;
    if (!config.auto_offset) {
        if (config.offset_irf < lowest || config.offset_irf > highest)
            throw InvalidValueError(
                "The synthetic Gaussian centre is outside the analysis window. Choose a centre within the cropped window "
                "or enable automatic offset.");
    } else if (config.offset_search_max < lowest || config.offset_search_min > highest) {
        throw InvalidValueError("The automatic offset interval cannot place the Gaussian in the fit window.");
    }
}

// Qt calls a signal's slots in connection order. So for back and auto_offset the enabling rule
// runs before the preview, and the settings note is updated last.
void FitMainWindow::_connect_controls() {
    connect(load_decay_button, &QPushButton::clicked, this, [this] { _load_decay(); });
    connect(load_irf_button, &QPushButton::clicked, this, [this] { _load_irf(); });
    connect(decay_channel_selector, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int index) { _decay_channel_changed(index); });
    connect(irf_channel_selector, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int index) { _irf_channel_changed(index); });
    connect(real_irf_radio, &QRadioButton::toggled, this, [this](bool) { _irf_source_changed(); });
    connect(gaussian_irf_radio, &QRadioButton::toggled, this, [this](bool) { _irf_source_changed(); });
    // A click, not a preset or a suggestion setting the source, asks for a suggestion.
    connect(gaussian_irf_radio, &QRadioButton::clicked, this, [this] { _suggest_after_load(); });
    for (QCheckBox* box : {auto_offset, include_rise_time, auto_rise, back})
        connect(box, &QCheckBox::toggled, this, [this](bool) { _update_enabled_states(); });
    connect(fit_method, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int) { _update_enabled_states(); });
    connect(n_lambda_test, qOverload<int>(&QSpinBox::valueChanged), this, [this](int) { _update_enabled_states(); });
    connect(clear_log_button, &QPushButton::clicked, log_view, &QPlainTextEdit::clear);
    for (QDoubleSpinBox* box : {dt, maxtime, offset_irf, irf_sigma_ns})
        connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double) { _update_preview(); });
    connect(start_data, qOverload<int>(&QSpinBox::valueChanged), this, [this](int) { _update_preview(); });
    // The alignment view also shades the background windows.
    for (QSpinBox* box : {background_start_bin, background_stop_bin, irf_background_start_bin, irf_background_stop_bin})
        connect(box, qOverload<int>(&QSpinBox::valueChanged), this, [this](int) { _update_preview(); });
    for (QCheckBox* box : {back, auto_offset})
        connect(box, &QCheckBox::toggled, this, [this](bool) { _update_preview(); });
    // Any fit setting, whoever sets it, may leave the shown result behind.
    for (const auto& [name, widget] : _field_controls()) {
        if (auto* box = qobject_cast<QDoubleSpinBox*>(widget))
            connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double) { _settings_changed(); });
        else if (auto* integer = qobject_cast<QSpinBox*>(widget))
            connect(integer, qOverload<int>(&QSpinBox::valueChanged), this, [this](int) { _settings_changed(); });
        else if (auto* choice = qobject_cast<QComboBox*>(widget))
            connect(choice, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int) { _settings_changed(); });
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            connect(button, &QAbstractButton::toggled, this, [this](bool) { _settings_changed(); });
    }
    // The run button, the exports, the log saving and the residual display.
    _connect_fit_controls();
}

}  // namespace velorin::gui
