// SPDX-License-Identifier: MIT
// The program's only window: the settings panel on the left, the result tabs
// on the right, the integrated log underneath, the File menu and status bar.
//
// The input preview (InputPreview) and the result tabs (ResultsView) are parts
// with private state, wired to the window by signals; the settings panel, the
// loading and the fit run are still the window's own public members, which
// the tests reach directly. The self-test drives the window through its public
// actions (load_start_files, wait_for_loads, show_result). All of it is touched
// on the GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <deque>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QSettings>
#include <QString>

#include "core/low_rank_kernel.h"
#include "core/run_control.h"
#include "gui/dialogs.h"
#include "gui/export_folder.h"
#include "gui/settings_store.h"
#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/fit_config.h"
#include "laplace_fit_backend/fit_result.h"
#include "histogram_file_io/loaded_curve.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QShortcut;
class QStackedWidget;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSpinBox;
class QSplitter;
class QTabWidget;
class QTableWidget;
class QThread;

namespace velorin {
class ImageCube;
}

namespace velorin::gui {

class Figure;
class FitWorker;
class ImageView;
class InputPreview;
class ResultsView;
enum class PreviewCursor;
struct RegionDecay;
class Graph;
class PlotPanel;
class StaleNote;

// Window title, header label and Qt application name.
inline const QString APP_TITLE = QStringLiteral("Velorin");
// The credit line of the footer.
inline const QString AUTHOR_LINE =
    QStringLiteral("Velorin · regularised inverse-Laplace analysis of TCSPC fluorescence decays");
// Filter of both open dialogs: every extension the loader reads, then one entry
// per format; the first entry is selected when a dialog opens.
inline const QString HISTOGRAM_FILE_FILTER = QStringLiteral(
    "Supported histograms (*.phd *.phu *.ptu *.thd *.txt *.dat *.csv *.asc);;PicoHarp 300 binary (*.phd);;"
    "MultiHarp/PicoQuant PHU (*.phu);;PicoQuant time-tagged PTU (*.ptu);;TimeHarp 200 (*.thd);;"
    "ASCII histograms (*.txt *.dat *.csv *.asc);;All files (*)");
// Tooltip of the run button while idle; names its shortcuts.
inline const QString RUN_BUTTON_TOOLTIP =
    QStringLiteral("Run the fit with the settings above (Ctrl+R or F5). While it runs, this button cancels it.");
// For this long after the run button turns back from "Cancel fit", a click on
// it starts no fit: it was meant to cancel the fit that has just ended.
inline constexpr qint64 RUN_AFTER_ROLE_CHANGE_IGNORED_MS = 500;
// Settings store key: false once "Don't ask again" was ticked in the question
// before closing over an unsaved result.
inline constexpr const char* CONFIRM_DISCARD_KEY = "confirm_discarding_unsaved_result";
// Settings store key of "Suggest settings on every load" (absent: on, so a newcomer's first record fits right).
inline constexpr const char* SUGGEST_ON_LOAD_KEY = "suggest_settings_on_load";
// Settings store names.
inline const QString SETTINGS_ORGANISATION = QStringLiteral("Brannock");
inline const QString SETTINGS_APPLICATION = QStringLiteral("Velorin");
// The log view keeps at most this many lines, dropping the oldest.
inline constexpr int LOG_MAXIMUM_LINES = 15000;

// A new double box: range, then decimals, then step, then value; keyboard
// tracking off (the value is reported when editing ends or on an arrow step);
// a non-empty suffix is shown after one space; minimum width 145 pixels.
QDoubleSpinBox* make_double(double value, double minimum, double maximum, int decimals = 6, double step = 0.1,
                            const QString& suffix = {});
// The same for an integer box (step 1).
QSpinBox* make_integer(int value, int minimum, int maximum, const QString& suffix = {});
// Keeps the box's suffix in number with its value: " {one}" at 1, " {many}" otherwise.
void counted_suffix(QSpinBox* box, const QString& one, const QString& many);

// Settings presets: the JSON object `velorin-cli fit --config` reads.
inline const QString SETTINGS_FILE_FILTER = QStringLiteral("Fit settings (*.json);;All files (*)");
// Open Recent keeps this many decay/IRF pairs.
inline constexpr int RECENT_INPUTS_KEPT = 10;

// `path` with a leading "~" (alone or before a slash) replaced by the home folder:
// a stored start folder may be written that way.
QString expand_home(const QString& path);

// Of dropped files, the decay and the IRF (empty when none): one file is the
// decay; of two, the first dropped is the decay unless only the second's name
// matches "*irf*" (any case). More than two give nothing.
std::pair<QString, QString> assign_dropped_files(const QStringList& paths);
// The first-start window size: 1450 × 900, or 90 % of the available screen
// area where that is smaller (an invalid size counts as a large screen).
QSize first_start_size(const QSize& available);
// The available area of the primary screen (invalid without a screen).
QSize available_screen_size();

// Closeness of bin widths: |a − b| ≤ 1e-8 + 1e-5·|b|, b the reference.
bool bin_widths_close(double a, double reference);

class FitMainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Builds the complete window. `dialogs` answers every file dialog and box.
    explicit FitMainWindow(Dialogs dialogs = Dialogs::interactive(), QWidget* parent = nullptr);
    ~FitMainWindow() override;
    FitMainWindow(const FitMainWindow&) = delete;
    FitMainWindow& operator=(const FitMainWindow&) = delete;

    // --- State -------------------------------------------------------------
    std::optional<histogram_file_io::LoadedCurve> decay_data;  // the decay curve selected for fitting
    std::optional<histogram_file_io::LoadedCurve> irf_data;    // the experimental IRF curve selected
    std::vector<histogram_file_io::LoadedCurve> decay_curves;  // every curve of the last decay file, in file order
    std::vector<histogram_file_io::LoadedCurve> irf_curves;    // every curve of the last IRF file
    std::optional<backend::FitResult> result;         // the last successful fit; exports work on it
    std::optional<backend::BootstrapResult> bootstrap_result;  // of `result`, when its run had a bootstrap
    bool _result_saved = false;  // `result` was written by "Save all results (NPZ)"
    // Why `result`'s numbers should not be taken at face value (the backend's
    // resolution warnings, then the core's own, each once); shown beside the summary.
    QStringList result_warnings;
    QPointer<QThread> _thread;                        // the thread of the fit in progress
    // The last compressed kernel, reused by the next run of the same record.
    std::shared_ptr<core::KernelCache> _kernel_cache = std::make_shared<core::KernelCache>();
    // Handed to every fit's worker as its on_start (tests hold a fit with it).
    std::function<void()> _on_fit_start;
    QPointer<FitWorker> _worker;                      // the object running the fit in progress
    bool _busy = false;                               // a fit is in progress
    QElapsedTimer _run_role_changed;                  // since the run button last switched between Run and Cancel
    bool _gaussian_initialised = false;               // synthetic centre placed from the current decay
    QSettings settings;                               // persisted: last_directory, geometry
    ExportFolder export_folder{settings};             // where the result export dialogs start
    SettingsStore settings_store{settings};           // the fit settings kept for the next start
    QString last_directory;                           // start folder of the open and log-save dialogs
    Dialogs dialogs;

    // --- Layout ------------------------------------------------------------
    QSplitter* vertical_splitter = nullptr;
    QSplitter* work_splitter = nullptr;
    QWidget* settings_column = nullptr;   // left: the input group, the scrolling settings, the run button
    QGroupBox* input_group_box = nullptr;  // group 1, above the scrolling settings
    QScrollArea* settings_scroll = nullptr;  // groups 2 to 7
    QTabWidget* tabs = nullptr;
    QLabel* footer = nullptr;
    QAction* save_all_npz_action = nullptr;
    // In the status bar while a fit runs: step k of n when the core reports
    // progress with a known total, otherwise indeterminate.
    QProgressBar* fit_progress = nullptr;

    // --- Group 1: input files and IRF source --------------------------------
    QPushButton* load_decay_button = nullptr;
    QLineEdit* decay_path = nullptr;
    QLabel* decay_metadata = nullptr;
    QWidget* decay_channel_row = nullptr;
    QComboBox* decay_channel_selector = nullptr;
    QRadioButton* real_irf_radio = nullptr;
    QRadioButton* gaussian_irf_radio = nullptr;
    QButtonGroup* irf_source_group = nullptr;
    QPushButton* load_irf_button = nullptr;
    QLineEdit* irf_path = nullptr;
    QLabel* irf_metadata = nullptr;
    QWidget* irf_channel_row = nullptr;
    QComboBox* irf_channel_selector = nullptr;

    // --- Groups 2 to 7: one control per FitConfig field ----------------------
    QDoubleSpinBox* dt = nullptr;
    QSpinBox* start_data = nullptr;
    QDoubleSpinBox* maxtime = nullptr;
    QCheckBox* back = nullptr;
    QSpinBox* background_start_bin = nullptr;
    QSpinBox* background_stop_bin = nullptr;
    QSpinBox* irf_background_start_bin = nullptr;
    QSpinBox* irf_background_stop_bin = nullptr;
    QDoubleSpinBox* irf_sigma_ns = nullptr;
    QCheckBox* auto_offset = nullptr;
    QLabel* offset_label = nullptr;
    QDoubleSpinBox* offset_irf = nullptr;
    QDoubleSpinBox* offset_search_min = nullptr;
    QDoubleSpinBox* offset_search_max = nullptr;
    QCheckBox* include_rise_time = nullptr;
    QCheckBox* auto_rise = nullptr;
    QDoubleSpinBox* tau_rise_fixed = nullptr;
    QDoubleSpinBox* tau_rise_min = nullptr;
    QDoubleSpinBox* tau_rise_max = nullptr;
    QCheckBox* auto_tau_rise_max = nullptr;
    QSpinBox* n_alternating_iter = nullptr;
    QDoubleSpinBox* k_min = nullptr;
    QDoubleSpinBox* k_max = nullptr;
    QSpinBox* M = nullptr;
    QDoubleSpinBox* excitation_period_ns = nullptr;  // ns; 0: off
    QComboBox* kernel_bins = nullptr;                // "sampled" or "integrated", as the item's data
    QSpinBox* n_lambda_test = nullptr;
    QDoubleSpinBox* lambda_start = nullptr;
    QDoubleSpinBox* lambda_min = nullptr;
    QDoubleSpinBox* lambda_max = nullptr;
    QComboBox* lambda_rule = nullptr;  // "lcurve" or "discrepancy", as the item's data
    QCheckBox* regularize_normalized_alpha = nullptr;
    QComboBox* fit_method = nullptr;
    QDoubleSpinBox* poisson_variance_floor = nullptr;
    QCheckBox* include_background_uncertainty = nullptr;
    // Not part of the fit configuration (presets and NPZ leave them out): the
    // Poisson bootstrap run after a successful fit; 0 samples = off.
    QSpinBox* bootstrap_samples = nullptr;
    QSpinBox* bootstrap_seed = nullptr;
    QPushButton* run_button = nullptr;           // "Run selected fit"; "Cancel fit" while a fit runs
    std::vector<QShortcut*> run_shortcuts;       // Ctrl+R and F5 start a fit (they never cancel one)
    // Beside each control of a window edge: the edge's bin of the record and its
    // time in ns of record time, so no one converts window bins by hand.
    QLabel* start_data_note = nullptr;
    QLabel* maxtime_note = nullptr;
    QLabel* background_start_note = nullptr;
    QLabel* background_stop_note = nullptr;
    QLabel* irf_background_start_note = nullptr;
    QLabel* irf_background_stop_note = nullptr;
    QLabel* k_min_lifetime = nullptr;            // 1/k_min beside k_min: the longest lifetime of the grid
    QLabel* k_max_lifetime = nullptr;            // 1/k_max beside k_max: the shortest lifetime

    // --- Result tabs ---------------------------------------------------------
    // The "Input preview" tab, with the window edges as cursors on its one-axis view.
    InputPreview* preview = nullptr;
    // The result tabs: both result figures, the summary, the populations and the exports.
    ResultsView* results = nullptr;

    // --- Log panel -----------------------------------------------------------
    QPlainTextEdit* log_view = nullptr;
    QPushButton* clear_log_button = nullptr;
    QPushButton* save_log_button = nullptr;

    // --- Loading and preview -------------------------------------------------
    // Open dialog (caption `title`, start folder last_directory); empty when cancelled.
    QString _choose_file(const QString& title);
    void _load_decay();
    void _load_irf();
    // Loads the given files as if chosen in the open dialogs (an empty path is
    // skipped): the start option `velorin DECAY [IRF]`.
    void load_start_files(const QString& decay_path, const QString& irf_path);
    // Processes events until every queued load has been applied.
    void wait_for_loads();
    // Shows a result fitted elsewhere as if the window's own fit had just
    // succeeded with it: plots, summary and populations drawn, exports on.
    void show_result(const backend::FitResult& result);
    // Fills `selector` with one entry per curve (data = list position) without
    // emitting change signals; shows `row` exactly for a file of several curves.
    static void _populate_channel_selector(QComboBox* selector, QWidget* row,
                                           const std::vector<histogram_file_io::LoadedCurve>& curves);
    void _apply_decay_curve(int position, bool announce = true);
    void _apply_irf_curve(int position, bool announce = true);
    void _decay_channel_changed(int index);
    void _irf_channel_changed(int index);
    static QString _metadata_text(const histogram_file_io::LoadedCurve& data);
    void _warn_irf_bin_width_mismatch();
    void _irf_source_changed();
    void _initialise_gaussian_position();
    void _invalidate_result();
    // Redraws the preview from the loaded curves and the controls, and the window-edge notes.
    void _update_preview();
    // A cursor of the preview was dragged: its control takes `value` (maxtime as that stop bin's time).
    void _move_window_edge(PreviewCursor cursor, int value);
    // Makes `curve` the decay to fit: the bin width and record length adopted
    // from it, the result invalidated; no log of the choice, no preview.
    void _use_decay(const histogram_file_io::LoadedCurve& curve);

    // --- Image tab (present while the decay file is a scanned lifetime image) ---
    ImageView* image_view = nullptr;
    std::optional<std::string> _image_region;  // the image region the decay to fit was summed from
    // Looks (off the GUI thread) whether the decay file is an image; shows or removes the Image tab.
    void _check_for_image(const std::filesystem::path& path);
    void _show_image(const std::filesystem::path& path);
    void _remove_image_tab();
    // The measured IRF, when it is the chosen response, calibrates the image's phasor.
    void _update_image_response();
    // A region selected in the Image tab becomes the decay to fit.
    void _use_image_region(const RegionDecay& region);

    // --- Files: the File menu, recent inputs, presets, drops, loading -----------
    QAction* open_decay_action = nullptr;      // "Open decay…", Ctrl+O
    QAction* open_irf_action = nullptr;        // "Open IRF…"
    QMenu* recent_menu = nullptr;              // "Open Recent": the last RECENT_INPUTS_KEPT decay/IRF pairs
    QAction* save_settings_action = nullptr;   // "Save settings…": a JSON preset `velorin-cli fit --config` reads
    QAction* suggest_settings_action = nullptr;  // "Suggest settings": the fit window, backgrounds and offset read from the data
    QAction* suggest_on_load_action = nullptr;   // checkable: the suggestion follows every decay and IRF load
    QAction* load_settings_action = nullptr;   // "Load settings…"
    QAction* reset_settings_action = nullptr;  // "Reset settings to defaults"
    QAction* quit_action = nullptr;            // "Quit", Ctrl+Q
    QPushButton* use_whole_record_button = nullptr;  // beside `maxtime`: the fit window runs to the record's end
    bool _loading = false;                     // a file is being read on a loader thread
    bool _irf_follows_decay_channel = false;   // decay and IRF share a multi-curve file and the user kept the IRF channel

    // Queues the file for loading off the GUI thread (one file at a time, in
    // the order asked); its curves, or its error box, arrive on the GUI thread.
    void _load_path(bool decay, const QString& path);
    // The recent decay/IRF pairs, newest first, as stored with the window's settings.
    std::vector<std::pair<QString, QString>> _recent_inputs() const;
    // Loads a recent pair; a pair whose file is gone is removed with a log line.
    void _open_recent(const QString& decay_path, const QString& irf_path);
    // Save settings… / Load settings… (also used with a path by tests).
    void _save_settings();
    void _load_settings();
    void _load_settings_file(const QString& path);
    // Fills the controls with backend::suggest_settings for the loaded decay
    // (and the measured IRF when that source is chosen), logging each value
    // with its reason; logs why not when no decay is loaded.
    // `quiet`: a failure goes to the log only (the suggestion that follows a load).
    void _suggest_settings(bool quiet = false);
    // The suggestion "Suggest settings on every load" asks for, when on and a
    // decay is loaded with its IRF (or the Gaussian chosen).
    void _suggest_after_load();
    // Each settings control's tooltip ends with its field's entry of the settings table.
    void _add_settings_reference_tooltips();
    // Every fit setting and the bootstrap back to the defaults; a loaded decay
    // then adopts its own bin width and record stop as when it was loaded.
    void _reset_settings_to_defaults();
    // Loads dropped files: one is the decay; of two, the first dropped is the
    // decay unless only the other's name matches "*irf*".
    void _load_dropped_files(const QStringList& paths);
    // Sets the record stop time to the current decay's end.
    void _use_whole_record();
    // The current decay's end in ns: bins × its bin width (or dt); 0 without a decay.
    double _record_end_ns() const;

    // --- Settings to configuration and control states ------------------------
    // A FitConfig read field by field from the controls (double boxes at the
    // full precision of a value set from a file or preset); validates nothing.
    backend::FitConfig _config() const;
    // The control of every FitConfig field, by field name (use_gaussian_irf:
    // gaussian_irf_radio). _config and _apply_settings both read this one list.
    std::vector<std::pair<std::string_view, QWidget*>> _field_controls() const;
    // Sets every control from `config`. A value a control cannot hold (outside
    // its range, an unknown fit method) throws backend::ConfigTextError naming
    // `source` and the field, before any control changes.
    void _apply_settings(const backend::FitConfig& config, const QString& source);
    // The check of _apply_settings alone: throws as it does, changes nothing.
    void _check_settings(const backend::FitConfig& config, const QString& source) const;
    void _update_enabled_states();
    void _set_busy(bool busy);
    // The window's own rules on top of FitConfig::validate; throws InvalidValueError.
    static void _extra_validation(const backend::FitConfig& config);

    // Appends text at the end of the log exactly as given (its own line feeds).
    void _append_log(const QString& text);

    // --- Running a fit ---------------------------------------------------------
    // Checks the inputs and settings (boxes for what is missing or refused, the
    // bin-width question), locks the panel and starts one worker thread; does
    // nothing while a fit runs.
    void _start_fit();
    // Queued from the worker, in this order: log pieces, then one of these two,
    // then the thread's end.
    void _fit_succeeded(const backend::FitResult& result);
    // Queued just before _fit_succeeded when the run's bootstrap finished: held for it.
    void _fit_bootstrapped(const backend::BootstrapResult& bootstrap);
    // Queued just before _fit_succeeded with the core's warnings of the fit: held for it.
    void _fit_warned(const QStringList& warnings);
    void _fit_failed(const QString& message, const QString& details);
    void _fit_thread_finished();
    // A fit stopped on request: "Fit cancelled." in the log, no box.
    void _fit_cancelled();
    // Queued from the worker: step of total within a stage (total 0: unknown).
    void _fit_progress(const QString& stage, qint64 step, qint64 total);
    // Asks the running fit to stop at its next check; nothing when idle.
    void _cancel_fit();
    // Shows `text` in the status bar for `milliseconds`; "Ready" replaces it
    // afterwards, and no earlier handler's "Ready" does before.
    void _show_timed_status(const QString& text, int milliseconds);
    // Greys the result views, the populations panel included, with `note`
    // (empty: removes the cover).
    void _mark_previous_result(const QString& note);
    // Every export of the stored result (buttons, File menu, populations CSV)
    // and the graphs' scale controls; on only while a result is stored.
    void _set_result_exports_enabled(bool enabled);
    // A fit setting changed: the shown result is marked previous while the
    // panel's settings differ from its own.
    void _settings_changed();

    // --- Exports (each asks through `dialogs`; a cancelled dialog changes nothing) ---
    // The first three work on the stored result only and do nothing without one.
    void _export_npz();
    void _export_traces();
    void _export_figures();
    // Any time, also while a fit runs.
    void _save_log();

    // Before closing over a result never saved as NPZ: asks (unless "Don't ask
    // again" was ticked once, persisted); true when the window may close.
    bool _confirm_discarding_result();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_ui();
    QWidget* _build_settings_panel();
    QWidget* _build_result_tabs();
    QWidget* _build_log_panel();
    void _connect_controls();
    void _connect_fit_controls();
    void _load_file(bool decay);
    struct PendingLoad {
        bool decay;
        QString path;
    };
    std::deque<PendingLoad> _pending_loads;
    bool _remember_after_loads = false;  // a load of the current batch succeeded: Open Recent takes the inputs
    void _start_next_load();
    void _set_loading(bool loading, const QString& path = {});
    void _apply_loaded_curves(bool decay, std::vector<histogram_file_io::LoadedCurve> curves);
    void _report_load_error(bool decay, const QString& message);
    bool _irf_shares_decay_file() const;
    void _follow_decay_channel();
    void _remember_recent_inputs();
    void _rebuild_recent_menu();
    void _build_file_menu();
    void _enable_file_drops();
    QWidget* _record_stop_field();
    void _set_control_tooltips();
    void _update_lifetime_labels();

    std::shared_ptr<core::CancellationToken> _cancel_token;  // of the fit in progress
    bool _close_after_fit = false;                            // the user chose to cancel the fit and close
    QString _timed_status;                                    // the message _show_timed_status put up last
    std::optional<backend::BootstrapResult> _pending_bootstrap;  // of the run now ending, until _fit_succeeded
    QStringList _pending_warnings;                               // of the run now ending, until _fit_succeeded
    std::size_t _image_check_generation = 0;                     // of the last decay file looked at as an image
    std::shared_ptr<const ImageCube> _image_logged_cube;         // the image whose description the log has
};

// Creates the Qt application and the window, shows it and returns the event
// loop's exit code.
int main(int argc, char** argv);

}  // namespace velorin::gui
