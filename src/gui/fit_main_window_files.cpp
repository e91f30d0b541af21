// SPDX-License-Identifier: MIT
// Getting files in and settings out: the File menu, Open Recent, settings
// presets, dropped files, the loading indicator and the "Use whole record"
// button beside the record stop time.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <QLabel>
#include <QAction>
#include <QDir>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariant>

#include "common/format.h"
#include "gui/exact_values.h"
#include "gui/fit_main_window.h"
#include "gui/qt_text.h"
#include "laplace_fit_backend/settings_suggestion.h"
#include "laplace_fit_backend/config_text.h"
#include "laplace_fit_backend/decay_settings.h"
#include "laplace_fit_backend/file_replacement.h"

namespace velorin::gui {

namespace internal {

// Settings key of the recent pairs, stored as a list of two-string lists: the decay path, then the
// IRF path (empty when none).
constexpr const char* RECENT_INPUTS_KEY = "recent_inputs";
// Dynamic property on the window holding the text of the last loading message. When the load ends,
// `_set_loading` compares it with the status bar to see whether that message is still shown.
constexpr const char* LOADING_MESSAGE = "velorin_loading_message";
// A preset is a few hundred bytes; anything much larger is not one.
constexpr qint64 SETTINGS_FILE_MAX_BYTES = 1 << 20;


// One log line naming the preset values that the loaded decay's own replaced
// (empty when none differ).
QString file_values_kept_line(const backend::FitConfig& preset, const backend::FitConfig& applied) {
    // `dt` is compared with the `bin_widths_close` tolerance; the record stop and the first bin
    // are compared exactly. For example, preset dt 0.016 against applied 0.004 gives "dt 0.004
    // ns/bin (the preset's 0.016)".
    std::vector<std::string> parts;
    if (!bin_widths_close(preset.dt, applied.dt))
        parts.push_back(velorin::format("dt {:g} ns/bin (the preset's {:g})", applied.dt, preset.dt));
    if (preset.maxtime != applied.maxtime)
        parts.push_back(velorin::format("record stop time {:g} ns (the preset's {:g})", applied.maxtime, preset.maxtime));
    if (preset.start_data != applied.start_data)
        parts.push_back(velorin::format("first analysis bin {} (the preset's {})", applied.start_data, preset.start_data));
    if (parts.empty()) return {};
    std::string line = "The loaded decay keeps its own ";
    // The parts are joined with ", " in a fixed order: dt, then record stop, then first bin.
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? "" : ", ") + parts[i];
    return QString::fromStdString(line + ": the preset's values belong to another record.\n");
}

bool names_irf(const QString& path) {
    // Only the file name is searched, never the folders, and case is ignored: "Sample_IRF.phu"
    // matches, while "/irf/decay.phd" does not.
    return QFileInfo(path).fileName().contains(QStringLiteral("irf"), Qt::CaseInsensitive);
}

// Catches file drags anywhere on the window, also over the widgets that take
// dropped text themselves (line edits, spin boxes, the log).
class FileDropFilter : public QObject {
public:
    // The window is the filter's parent, so the window deletes it.
    explicit FileDropFilter(FitMainWindow* window) : QObject(window), window_(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                // Both DragEnter and DragMove are accepted for local files. Returning true keeps
                // the watched widget, such as a line edit that takes dropped text, from handling
                // the drag itself.
                auto* drag = static_cast<QDropEvent*>(event);
                if (!local_files(drag->mimeData()).isEmpty()) {
                    drag->acceptProposedAction();
                    return true;
                }
                // A drag without local files goes on to the widget's own handling.
                break;
            }
            case QEvent::Drop: {
                auto* drop = static_cast<QDropEvent*>(event);
                const QStringList files = local_files(drop->mimeData());
                if (!files.isEmpty()) {
                    drop->acceptProposedAction();
                    // The drop is consumed here. The window then decides which file is the decay
                    // and which is the IRF.
                    window_->_load_dropped_files(files);
                    return true;
                }
                break;
            }
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    static QStringList local_files(const QMimeData* mime) {
        QStringList files;
        if (mime == nullptr || !mime->hasUrls()) return files;
        for (const QUrl& url : mime->urls()) {
            // One non-local URL empties the whole list, so a drag mixing files and web links is
            // not accepted at all.
            if (!url.isLocalFile()) return {};
            files.push_back(url.toLocalFile());
        }
        return files;
    }

    FitMainWindow* window_;
};

}  // namespace internal

QString expand_home(const QString& path) {
    // "~" alone becomes the home folder, and "~/data" becomes the home folder plus "/data".
    // Anything else, "~user" included, is returned unchanged.
    if (path == QLatin1String("~")) return QDir::homePath();
    if (path.startsWith(QLatin1String("~/"))) return QDir::homePath() + path.mid(1);
    return path;
}

std::pair<QString, QString> assign_dropped_files(const QStringList& paths) {
    // A single file is the decay, with no IRF.
    if (paths.size() == 1) return {paths.at(0), QString()};
    // No files, or more than two, give two empty strings. The caller reports that.
    if (paths.size() != 2) return {};
    // The order is swapped only when the first name contains "irf" and the second does not. For
    // example, {"s_irf.phu", "s.phu"} gives decay "s.phu" and IRF "s_irf.phu". When both or
    // neither name it, drop order decides.
    if (internal::names_irf(paths.at(0)) && !internal::names_irf(paths.at(1))) return {paths.at(1), paths.at(0)};
    return {paths.at(0), paths.at(1)};
}

void FitMainWindow::_build_file_menu() {
    QMenu* file_menu = menuBar()->addMenu(QStringLiteral("&File"));
    open_decay_action = file_menu->addAction(QStringLiteral("Open decay…"));
    open_decay_action->setShortcut(QKeySequence::Open);
    open_irf_action = file_menu->addAction(QStringLiteral("Open IRF…"));
    open_irf_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+I")));
    recent_menu = file_menu->addMenu(QStringLiteral("Open Recent"));
    file_menu->addSeparator();
    load_settings_action = file_menu->addAction(QStringLiteral("Load settings…"));
    save_settings_action = file_menu->addAction(QStringLiteral("Save settings…"));
    reset_settings_action = file_menu->addAction(QStringLiteral("Reset settings to defaults"));
    suggest_settings_action = file_menu->addAction(QStringLiteral("Suggest settings"));
    suggest_settings_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+A")));
    suggest_settings_action->setToolTip(QStringLiteral(
        "Read the fit window, the background windows and the IRF offset from the loaded decay and IRF (rise time "
        "off); the log gives each value and why"));
    suggest_on_load_action = file_menu->addAction(QStringLiteral("Suggest settings on every load"));
    suggest_on_load_action->setCheckable(true);
    // An absent key reads as true, so the option starts on.
    suggest_on_load_action->setChecked(settings.value(QLatin1String(SUGGEST_ON_LOAD_KEY), true).toBool());
    suggest_on_load_action->setToolTip(QStringLiteral(
        "After each decay or IRF is loaded, fill the controls as \"Suggest settings\" does; a fit method or λ rule "
        "chosen by hand stays"));
    file_menu->addSeparator();
    save_all_npz_action = file_menu->addAction(QStringLiteral("Save all results as &NPZ…"));
    save_all_npz_action->setShortcut(QKeySequence::Save);
    save_all_npz_action->setEnabled(false);
    file_menu->addSeparator();
    quit_action = file_menu->addAction(QStringLiteral("&Quit"));
    quit_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));

    // Loading a file or changing settings is refused while a fit runs or a file loads. Each
    // handler and the menu's opening check this same condition.
    const auto can_load = [this] { return !_busy && !_loading; };
    connect(open_decay_action, &QAction::triggered, this, [this, can_load] {
        if (can_load()) _load_decay();
    });
    connect(open_irf_action, &QAction::triggered, this, [this, can_load] {
        // Open IRF also requires that the measured IRF is the chosen source.
        if (can_load() && real_irf_radio->isChecked()) _load_irf();
    });
    connect(load_settings_action, &QAction::triggered, this, [this, can_load] {
        if (can_load()) _load_settings();
    });
    // Saving settings has no guard: it only reads the controls.
    connect(save_settings_action, &QAction::triggered, this, [this] { _save_settings(); });
    connect(reset_settings_action, &QAction::triggered, this, [this, can_load] {
        if (can_load()) _reset_settings_to_defaults();
    });
    connect(suggest_settings_action, &QAction::triggered, this, [this, can_load] {
        if (can_load()) _suggest_settings();
    });
    connect(suggest_on_load_action, &QAction::toggled, this, [this](bool on) {
        // The choice is written and synced at once, not at exit.
        settings.setValue(QLatin1String(SUGGEST_ON_LOAD_KEY), on);
        settings.sync();
    });
    connect(quit_action, &QAction::triggered, this, &QWidget::close);
    // Shortcuts work with the menu closed, so the handlers check again.
    connect(file_menu, &QMenu::aboutToShow, this, [this, can_load] {
        open_decay_action->setEnabled(can_load());
        open_irf_action->setEnabled(can_load() && real_irf_radio->isChecked());
        recent_menu->setEnabled(can_load());
        load_settings_action->setEnabled(can_load());
        reset_settings_action->setEnabled(can_load());
    });
    // Filled from the stored list at build time, so Open Recent is usable before any load.
    _rebuild_recent_menu();
}

void FitMainWindow::_enable_file_drops() {
    setAcceptDrops(true);
    auto* filter = new internal::FileDropFilter(this);
    installEventFilter(filter);
    // Only children that already accept drops when this runs get the filter. A widget created
    // later is not covered.
    for (QWidget* child : findChildren<QWidget*>())
        if (child->acceptDrops()) child->installEventFilter(filter);
}

void FitMainWindow::_load_dropped_files(const QStringList& paths) {
    // A log line, not a box, so a stray drop does not interrupt the user.
    if (_busy || _loading) {
        _append_log(QStringLiteral("Dropped files are ignored while a fit or a load is in progress.\n"));
        return;
    }
    const auto [decay, irf] = assign_dropped_files(paths);
    // An empty decay means no files or more than two were dropped.
    if (decay.isEmpty()) {
        _append_log(QStringLiteral("Drop one decay file, or a decay and its IRF.\n"));
        return;
    }
    // Loaded exactly like the start option; an empty IRF is skipped.
    load_start_files(decay, irf);
}

QWidget* FitMainWindow::_record_stop_field() {
    // The button sits under the box, right-aligned, in the same form row: side
    // by side they would widen the settings panel beyond its maximum width.
    auto* field = new QWidget;
    auto* column = new QVBoxLayout(field);
    column->setSizeConstraint(QLayout::SetMinimumSize);  // the form never squeezes the button
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    column->addWidget(maxtime);
    auto* row = new QHBoxLayout;
    maxtime_note = new QLabel;
    maxtime_note->setObjectName(QStringLiteral("edgeNote"));
    row->addWidget(maxtime_note);
    row->addStretch(1);
    column->addLayout(row);
    use_whole_record_button = new QPushButton(QStringLiteral("Use whole record"));
    use_whole_record_button->setToolTip(
        QStringLiteral("Set the record stop time to the end of the loaded decay, so that the fit window runs to its "
                       "last bin."));
    // Starts disabled: there is no record end to use without a decay.
    use_whole_record_button->setEnabled(false);
    connect(use_whole_record_button, &QPushButton::clicked, this, [this] { _use_whole_record(); });
    row->addWidget(use_whole_record_button);
    return field;
}

double FitMainWindow::_record_end_ns() const {
    if (!decay_data.has_value()) return 0.0;
    // For example, 4096 bins × 0.004 ns/bin give 16.384 ns. Without a bin width from the file, the
    // `dt` box's full-precision value is used.
    return static_cast<double>(decay_data->counts.size()) * decay_data->bin_width_ns.value_or(exact_value(dt));
}

void FitMainWindow::_use_whole_record() {
    if (!decay_data.has_value()) return;
    const double end = _record_end_ns();
    // `set_exact_value` keeps the full value rather than the box's rounded decimals.
    set_exact_value(maxtime, end);
    _append_log(qstr(velorin::format("Record stop time set to the end of the record: {:g} ns.\n", end)));
}

void FitMainWindow::_set_loading(bool loading, const QString& path) {
    _loading = loading;
    if (loading) {
        const QString message = QStringLiteral("Loading ") + QFileInfo(path).fileName() + QStringLiteral("…");
        // The message is kept so that the end of the load can tell whether the status bar still
        // shows it.
        setProperty(internal::LOADING_MESSAGE, message);
        statusBar()->showMessage(message);
        // A range of 0 to 0 makes the bar indeterminate, since a file read reports no progress.
        fit_progress->setRange(0, 0);
        fit_progress->show();
    } else {
        // Only the loading message gives way; a newer one stays.
        if (statusBar()->currentMessage() == property(internal::LOADING_MESSAGE).toString())
            statusBar()->showMessage(QStringLiteral("Ready"));
        // While a fit runs, its progress bar stays.
        if (!_busy) fit_progress->hide();
    }
    load_decay_button->setEnabled(!loading);
    // Run stays disabled while a file is read, so no fit starts on half-loaded inputs.
    run_button->setEnabled(!loading);
    if (loading)
        load_irf_button->setEnabled(false);
    else
        _update_enabled_states();
}

std::vector<std::pair<QString, QString>> FitMainWindow::_recent_inputs() const {
    std::vector<std::pair<QString, QString>> pairs;
    for (const QVariant& entry : settings.value(QLatin1String(internal::RECENT_INPUTS_KEY)).toList()) {
        const QStringList pair = entry.toStringList();
        // Entries that are not exactly two strings, or that have an empty decay, are skipped. An
        // empty IRF is kept, as a decay fitted alone.
        if (pair.size() == 2 && !pair.at(0).isEmpty()) pairs.emplace_back(pair.at(0), pair.at(1));
    }
    return pairs;
}

namespace {

void store_recent_inputs(QSettings& settings, const std::vector<std::pair<QString, QString>>& pairs) {
    QVariantList list;
    for (const auto& [decay, irf] : pairs) list.push_back(QStringList{decay, irf});
    settings.setValue(QLatin1String(internal::RECENT_INPUTS_KEY), list);
    // `sync` writes the list at once.
    settings.sync();
}

}  // namespace

void FitMainWindow::_remember_recent_inputs() {
    if (!decay_data.has_value()) return;
    const QString decay = QFile::decodeName(decay_data->path.c_str());
    const QString irf = irf_data.has_value() ? QFile::decodeName(irf_data->path.c_str()) : QString();
    auto pairs = _recent_inputs();
    // The newest entry follows the inputs: an IRF loaded after its decay completes the decay's entry.
    if (!pairs.empty() && pairs.front().first == decay) pairs.erase(pairs.begin());
    // Any older identical pair is removed, so each pair appears once, at the front.
    std::erase(pairs, std::pair<QString, QString>(decay, irf));
    pairs.insert(pairs.begin(), {decay, irf});
    // Only RECENT_INPUTS_KEPT pairs (10) are kept; the oldest are dropped.
    if (pairs.size() > static_cast<std::size_t>(RECENT_INPUTS_KEPT)) pairs.resize(RECENT_INPUTS_KEPT);
    store_recent_inputs(settings, pairs);
    _rebuild_recent_menu();
}

void FitMainWindow::_rebuild_recent_menu() {
    recent_menu->clear();
    const auto pairs = _recent_inputs();
    if (pairs.empty()) {
        // A disabled placeholder, so the submenu is never empty.
        recent_menu->addAction(QStringLiteral("No recent files"))->setEnabled(false);
        return;
    }
    for (const auto& [decay, irf] : pairs) {
        QString text = QFileInfo(decay).fileName();
        if (!irf.isEmpty()) text += QStringLiteral("  +  IRF ") + QFileInfo(irf).fileName();
        QAction* action = recent_menu->addAction(text);
        action->setToolTip(irf.isEmpty() ? decay : decay + QStringLiteral("\n") + irf);
        action->setStatusTip(irf.isEmpty() ? decay : decay + QStringLiteral("  +  ") + irf);
        // The lambda holds its own copies of both paths, because `pairs` is local to this call.
        connect(action, &QAction::triggered, this, [this, decay = decay, irf = irf] { _open_recent(decay, irf); });
    }
    // QMenu hides action tooltips by default; this shows the full paths set above.
    recent_menu->setToolTipsVisible(true);
}

void FitMainWindow::_open_recent(const QString& decay_path, const QString& irf_path) {
    // Ignored silently while a fit or a load is in progress.
    if (_busy || _loading) return;
    for (const QString& path : {decay_path, irf_path}) {
        // An empty IRF path is not a missing file.
        if (path.isEmpty() || QFileInfo::exists(path)) continue;
        auto pairs = _recent_inputs();
        // Only this exact pair is removed; the same decay with another IRF stays. The decay is
        // checked first, and only the first missing path is logged.
        std::erase(pairs, std::pair<QString, QString>(decay_path, irf_path));
        store_recent_inputs(settings, pairs);
        _rebuild_recent_menu();
        _append_log(QStringLiteral("Removed from Open Recent: ") + path + QStringLiteral(" no longer exists.\n"));
        return;
    }
    load_start_files(decay_path, irf_path);
}

void FitMainWindow::_save_settings() {
    QString chosen = dialogs.save_file(this, QStringLiteral("Save fit settings"),
                                       expand_home(last_directory) + QStringLiteral("/velorin_settings.json"),
                                       SETTINGS_FILE_FILTER);
    if (chosen.isEmpty()) return;
    chosen = expand_home(chosen);
    // A name without a suffix gets ".json": "preset" becomes "preset.json", while "preset.txt" is
    // kept as given.
    if (QFileInfo(chosen).suffix().isEmpty()) chosen += QStringLiteral(".json");
    try {
        // `config_preset_text` receives the bootstrap samples and seed along with the
        // configuration read from the controls.
        velorin::replace_file_contents(
            to_path(chosen), backend::config_preset_text(_config(), {.samples = bootstrap_samples->value(),
                                                                     .seed = bootstrap_seed->value()}));
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        dialogs.critical(this, QStringLiteral("Cannot save settings"), message);
        _append_log(QStringLiteral("ERROR saving settings: ") + message + QStringLiteral("\n"));
        return;
    }
    // This log line appears only when the write returned without throwing.
    _append_log(QStringLiteral("Settings saved to: ") + chosen + QStringLiteral("\n"));
}

void FitMainWindow::_suggest_after_load() {
    // Nothing happens when the option is off, when there is no decay, or before the File menu
    // exists.
    if (suggest_on_load_action == nullptr || !suggest_on_load_action->isChecked() || !decay_data) return;
    // Suggested without an IRF, the source would turn to the Gaussian and the
    // IRF about to be opened could not be.
    if (real_irf_radio->isChecked() && !irf_data) {
        _append_log(QStringLiteral("Settings will be suggested once the IRF is loaded, or at once with "
                                   "\"Synthetic Gaussian\".\n"));
        return;
    }
    // Quiet: a failure after a load goes to the log only, with no box.
    _suggest_settings(true);
}

void FitMainWindow::_suggest_settings(bool quiet) {
    if (!decay_data) {
        _append_log(QStringLiteral("Suggest settings: load a decay first.\n"));
        return;
    }
    // The measured IRF is passed only when it is both the chosen source and loaded; otherwise the
    // suggestion gets a null IRF.
    const histogram_file_io::LoadedCurve* irf = real_irf_radio->isChecked() && irf_data ? &*irf_data : nullptr;
    try {
        // The suggestion works on a copy of the current configuration. `apply_suggestion` edits
        // that copy, keeping the method fields `chosen_method_fields` names. `_apply_settings`
        // checks every value before any control changes, so a throw leaves the panel as it was,
        // and the explanatory lines are logged only after success.
        backend::FitConfig config = _config();
        const backend::SettingsSuggestion suggestion = backend::suggest_settings(config, *decay_data, irf);
        const std::vector<std::string> lines = backend::apply_suggestion(config, suggestion, backend::chosen_method_fields(config));
        _apply_settings(config, QStringLiteral("suggested settings"));
        for (const std::string& line : lines) _append_log(QString::fromStdString(line) + QStringLiteral("\n"));
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        if (!quiet) dialogs.critical(this, QStringLiteral("Cannot suggest settings"), message);
        _append_log(QStringLiteral("ERROR suggesting settings: ") + message + QStringLiteral("\n"));
    }
}

void FitMainWindow::_reset_settings_to_defaults() {
    backend::FitConfig defaults;
    // With a decay loaded, the defaults take its bin width and record stop, as on a fresh load.
    if (decay_data) backend::adopt_decay_settings(defaults, *decay_data);
    _apply_settings(defaults, QStringLiteral("the defaults"));
    // A default Gaussian centre is placed from the decay again when chosen.
    _gaussian_initialised = false;
    // The bootstrap is outside FitConfig, so `_apply_settings` leaves it alone and it is reset
    // here.
    bootstrap_samples->setValue(DEFAULT_BOOTSTRAP_SAMPLES);
    bootstrap_seed->setValue(DEFAULT_BOOTSTRAP_SEED);
    _append_log(decay_data ? QStringLiteral("Settings reset to the defaults; the loaded decay keeps its own bin width "
                                            "and record stop.\n")
                           : QStringLiteral("Settings reset to the defaults.\n"));
}

void FitMainWindow::_load_settings() {
    // The dialog starts in `last_directory`, with a leading "~" expanded.
    const QString chosen = dialogs.open_file(this, QStringLiteral("Load fit settings"), expand_home(last_directory),
                                             SETTINGS_FILE_FILTER);
    if (chosen.isEmpty()) return;
    _load_settings_file(chosen);
}

void FitMainWindow::_load_settings_file(const QString& path) {
    // The preset's own error messages and the range errors name the file by its name only. The
    // checks below use the full path.
    const QString source = QFileInfo(path).fileName();
    QString kept_from_file;
    try {
        QFile file(expand_home(path));
        // Rejects folders and missing paths before reading anything.
        if (!QFileInfo(file).isFile())
            throw backend::ConfigTextError(path.toStdString() + ": not a settings file");
        // The limit is 1 << 20 = 1 048 576 bytes.
        if (file.size() > internal::SETTINGS_FILE_MAX_BYTES)
            throw backend::ConfigTextError(path.toStdString() + ": larger than 1 MB, so not a settings file");
        if (!file.open(QIODevice::ReadOnly))
            throw backend::ConfigTextError(path.toStdString() + ": cannot read the file: " + file.errorString().toStdString());
        // At most limit + 1 bytes are read, even if the file grew after the size check.
        const QByteArray text = file.read(internal::SETTINGS_FILE_MAX_BYTES + 1);
        // The preset is applied over the current controls' configuration.
        backend::FitConfig config = _config();
        backend::PresetBootstrap bootstrap;
        backend::apply_config_json(config, std::string_view(text.constData(), static_cast<std::size_t>(text.size())),
                                   source.toStdString(), nullptr, &bootstrap);
        // The bin width and a record stop at or past the loaded record's end
        // belong to the preset's own file: the loaded decay's stand, by the
        // rule that adopted them when it was loaded.
        // Every value of the preset must fit its control, also one the loaded
        // decay then replaces.
        _check_settings(config, source);
        if (decay_data.has_value()) {
            // A copy of the preset as read, so the values the decay then replaces can be named in
            // the log.
            const backend::FitConfig preset = config;
            backend::adopt_decay_settings(config, *decay_data);
            kept_from_file = internal::file_values_kept_line(preset, config);
        }
        // The bootstrap values are 64-bit and are checked against their boxes' ranges. This also
        // keeps the `int` casts below within those ranges.
        const auto check = [&](QSpinBox* box, const char* key, const std::optional<std::int64_t>& value) {
            if (value && (*value < box->minimum() || *value > box->maximum()))
                throw backend::ConfigTextError(velorin::format("{}: field '{}' is {}, outside the control's range {} to {}",
                                                               source.toStdString(), key, *value, box->minimum(),
                                                               box->maximum()));
        };
        check(bootstrap_samples, "bootstrap_samples", bootstrap.samples);
        check(bootstrap_seed, "bootstrap_seed", bootstrap.seed);
        // Every check comes first: a bad value anywhere throws before any control, bootstrap boxes
        // included, changes.
        _apply_settings(config, source);
        // A bootstrap field absent from the preset leaves its box as it was.
        if (bootstrap.samples) bootstrap_samples->setValue(static_cast<int>(*bootstrap.samples));
        if (bootstrap.seed) bootstrap_seed->setValue(static_cast<int>(*bootstrap.seed));
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        dialogs.critical(this, QStringLiteral("Cannot load settings"), message);
        _append_log(QStringLiteral("ERROR loading settings: ") + message + QStringLiteral("\n"));
        return;
    }
    _append_log(QStringLiteral("Settings loaded from: ") + path + QStringLiteral("\n"));
    // The replaced preset values are logged after the success line, and only when some differ.
    if (!kept_from_file.isEmpty()) _append_log(kept_from_file);
}

}  // namespace velorin::gui
