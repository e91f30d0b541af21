// SPDX-License-Identifier: MIT
// Running a fit from the window: the checks before the start, one worker
// thread per fit, and the handlers of its outcome.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QAction>
#include <QShortcut>
#include <QTimer>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTabWidget>
#include <QSpinBox>
#include <QThread>

#include "common/format.h"
#include "gui/fit_main_window.h"
#include "gui/fit_worker.h"
#include "gui/results_view.h"
#include "gui/plot_panel.h"
#include "gui/populations_table.h"
#include "gui/qt_text.h"
#include "gui/result_plots.h"
#include "gui/stale_note.h"
#include "laplace_fit_backend/populations.h"

namespace velorin::gui {

namespace {

// How long each fit outcome message stays in the status bar; _show_timed_status also uses it as
// the delay before the bar falls back to "Ready".
constexpr int FIT_MESSAGE_MILLISECONDS = 15000;

// These notes go to results->mark_previous. _settings_changed compares the shown note with
// NOTE_SETTINGS by value to decide whether to clear it, so its text must stay different from the
// other three.
const QString NOTE_RUNNING = QStringLiteral("Previous result · a new fit is running");
const QString NOTE_FAILED = QStringLiteral("Previous result · the last fit failed");
const QString NOTE_CANCELLED = QStringLiteral("Previous result · the last fit was cancelled");
const QString NOTE_SETTINGS = QStringLiteral("Previous result · the settings have changed since");

}  // namespace

// Called at the end of _connect_controls. The run button and the shortcuts both lead to
// _start_fit, but only the button can cancel.
void FitMainWindow::_connect_fit_controls() {
    // While a fit runs the button cancels it; the shortcuts only ever start one.
    connect(run_button, &QPushButton::clicked, this, [this] {
        // While a fit runs the button is labelled "Cancel fit", so a click is routed to
        // _cancel_fit and never reaches _start_fit.
        if (_busy) {
            _cancel_fit();
            return;
        }
        // A click just after the fit ended was meant for "Cancel fit": it must
        // not start the next fit.
        if (_run_role_changed.isValid() && _run_role_changed.elapsed() < RUN_AFTER_ROLE_CHANGE_IGNORED_MS) return;
        // _set_busy restarts _run_role_changed each time _busy flips. So for
        // RUN_AFTER_ROLE_CHANGE_IGNORED_MS after a fit ends, a click is dropped instead of
        // starting a new fit.
        _start_fit();
    });
    for (QShortcut* shortcut : run_shortcuts)
        connect(shortcut, &QShortcut::activated, this, [this] {
            // Unlike the button, a shortcut pressed while busy does nothing rather than cancel. It
            // is also ignored while _loading, and it skips the delay after the button's role
            // change.
            if (!_busy && !_loading) _start_fit();
        });
    // Exports can be asked for from the results view or from the menu action; both the view's
    // signal and save_all_npz_action end in the same _export_npz.
    connect(save_log_button, &QPushButton::clicked, this, [this] { _save_log(); });
    connect(results, &ResultsView::export_npz_requested, this, [this] { _export_npz(); });
    connect(save_all_npz_action, &QAction::triggered, this, [this] { _export_npz(); });
    connect(results, &ResultsView::export_traces_requested, this, [this] { _export_traces(); });
    connect(results, &ResultsView::export_figures_requested, this, [this] { _export_figures(); });
}

// The checks run in order, and each failure returns before any window state changes: already busy,
// no decay, real IRF chosen but not loaded, backend and window validation, a refused bin-width
// question, and one bootstrap sample. Only then is the window locked and the worker started.
void FitMainWindow::_start_fit() {
    if (_busy) return;
    if (!decay_data) {
        dialogs.warning(this, QStringLiteral("Missing decay"), QStringLiteral("Load a decay file before fitting."));
        return;
    }
    if (real_irf_radio->isChecked() && !irf_data) {
        dialogs.warning(this, QStringLiteral("Missing IRF"),
                        QStringLiteral("Load an experimental IRF or select Synthetic Gaussian."));
        return;
    }

    const backend::FitConfig config = _config();
    std::optional<std::vector<double>> irf_counts;
    // For a real IRF its counts are copied into irf_counts. The copy must outlive irf_view, which
    // refers into it, and is later handed to the worker.
    if (!config.use_gaussian_irf) irf_counts = irf_data->counts;
    try {
        std::optional<backend::CountView> irf_view;
        // irf_view stays empty for the synthetic Gaussian, so validate sees no IRF counts in that
        // case.
        if (irf_counts) irf_view.emplace(*irf_counts);
        // validate applies the backend's rules and _extra_validation adds the window's own. Any
        // std::exception thrown by either becomes a warning box and a log line, and no fit starts.
        config.validate(decay_data->counts, irf_view);
        _extra_validation(config);
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        dialogs.warning(this, QStringLiteral("Invalid fit settings"), message);
        _append_log(QStringLiteral("SETTINGS ERROR: ") + message + QStringLiteral("\n"));
        return;
    }

    // The check runs only when the decay header reports a bin width. Answering no to the question
    // cancels the start; answering yes keeps the entered dt.
    if (decay_data->bin_width_ns && !bin_widths_close(config.dt, *decay_data->bin_width_ns)) {
        const QString question = qstr(format(
            "The decay header reports {:g} ns/channel, but dt is set to {:g} ns/channel. Continue with the entered "
            "value?",
            *decay_data->bin_width_ns, config.dt));
        if (!dialogs.question(this, QStringLiteral("Bin-width mismatch"), question)) return;
    }

    // A value of 1 is refused. 0 means bootstrap is off, which is why the worker's bootstrap
    // settings are filled in below only for values above 0.
    if (bootstrap_samples->value() == 1) {
        dialogs.warning(this, QStringLiteral("Invalid fit settings"),
                        QStringLiteral("Bootstrap samples must be 0 (off) or at least 2."));
        return;
    }

    // Locks the settings and input groups, relabels the run button as cancel, and restarts the
    // role-change timer that the click guard reads.
    _set_busy(true);
    // The stored result stays: a cancelled or failed run leaves it exportable,
    // valid for its own inputs and settings.
    _set_result_exports_enabled(false);
    // bootstrapped and warned fill these buffers before succeeded consumes them. Clearing them
    // here keeps anything left by a cancelled or failed run from being attached to this run's
    // result.
    _pending_bootstrap.reset();
    _pending_warnings.clear();
    _mark_previous_result(NOTE_RUNNING);
    // A range of 0 to 0 puts the bar into its busy indicator until the first progress report with
    // a positive total.
    fit_progress->setRange(0, 0);
    fit_progress->show();

    if (_image_region) _append_log(qstr(format("Fitting the image region {}.\n", *_image_region)));
    const bool gaussian = config.use_gaussian_irf;
    // The thread is parented to the window. The worker has no parent, because moveToThread below
    // requires that, and it deletes itself through deleteLater when it finishes.
    auto* thread = new QThread(this);
    auto* worker = new FitWorker(decay_data->counts, irf_counts, config, decay_data->path,
                                 gaussian ? std::nullopt : std::optional(irf_data->path), decay_data->curve_index,
                                 gaussian ? std::nullopt : std::optional(irf_data->curve_index));
    // The handles stay set until _fit_thread_finished clears them. _cancel_token lets _cancel_fit
    // and _fit_progress ask about cancellation without calling the worker across threads.
    _thread = thread;
    _worker = worker;
    _cancel_token = worker->cancellation;
    worker->kernel_cache = _kernel_cache;
    // An empty string is passed when no image region is set.
    worker->data_region = _image_region.value_or(std::string());
    worker->on_start = _on_fit_start;
    // The seed spin box's value is cast to an unsigned 64-bit integer for the backend's bootstrap
    // settings.
    if (bootstrap_samples->value() > 0)
        worker->bootstrap_settings = backend::BootstrapSettings{bootstrap_samples->value(),
                                                                static_cast<std::uint64_t>(bootstrap_seed->value())};
    // The worker must move before start, so that FitWorker::run, connected to QThread::started,
    // executes on the new thread.
    worker->moveToThread(thread);

    connect(thread, &QThread::started, worker, &FitWorker::run);
    // Queued connections run every handler on the GUI thread in the order the worker emitted.
    // _fit_succeeded relies on bootstrapped and warned having already filled the pending buffers.
    connect(worker, &FitWorker::log, this, &FitMainWindow::_append_log, Qt::QueuedConnection);
    connect(worker, &FitWorker::bootstrapped, this, &FitMainWindow::_fit_bootstrapped, Qt::QueuedConnection);
    connect(worker, &FitWorker::warned, this, &FitMainWindow::_fit_warned, Qt::QueuedConnection);
    connect(worker, &FitWorker::succeeded, this, &FitMainWindow::_fit_succeeded, Qt::QueuedConnection);
    connect(worker, &FitWorker::failed, this, &FitMainWindow::_fit_failed, Qt::QueuedConnection);
    connect(worker, &FitWorker::cancelled, this, &FitMainWindow::_fit_cancelled, Qt::QueuedConnection);
    connect(worker, &FitWorker::progress, this, &FitMainWindow::_fit_progress, Qt::QueuedConnection);
    // finished stops the thread's event loop and deletes the worker on its own thread. The
    // thread's finished signal then reaches _fit_thread_finished, so _busy is cleared only after
    // the thread has ended, not in the outcome handlers.
    connect(worker, &FitWorker::finished, thread, &QThread::quit);
    connect(worker, &FitWorker::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, this, &FitMainWindow::_fit_thread_finished, Qt::QueuedConnection);
    thread->start();
}

// Held until _fit_succeeded takes it; a run that fails or is cancelled leaves it for the next
// _start_fit to reset.
void FitMainWindow::_fit_bootstrapped(const backend::BootstrapResult& bootstrap) { _pending_bootstrap = bootstrap; }

void FitMainWindow::_fit_warned(const QStringList& warnings) { _pending_warnings = warnings; }

// Shows a supplied result through the same path as a finished fit, so it also takes whatever
// bootstrap and warnings are pending.
void FitMainWindow::show_result(const backend::FitResult& fit) { _fit_succeeded(fit); }

void FitMainWindow::_fit_succeeded(const backend::FitResult& fit) {
    // Replacing the result marks it unsaved.
    result = fit;
    _result_saved = false;
    // std::exchange moves the pending bootstrap into the result and empties the buffer in one
    // step, so it cannot be attached to a later result.
    bootstrap_result = std::exchange(_pending_bootstrap, std::nullopt);
    result_warnings.clear();
    // Populations are analysed only when alpha, photon_fractions and tau_ns have equal lengths;
    // otherwise no resolution warnings are produced.
    if (result->alpha.size() == result->tau_ns.size() && result->photon_fractions.size() == result->tau_ns.size())
        for (const std::string& warning : backend::resolution_warnings(backend::analyse_populations(*result))) {
            result_warnings.push_back(QString::fromStdString(warning));
            _append_log(QStringLiteral("WARNING: ") + QString::fromStdString(warning) + QStringLiteral("\n"));
        }
    // The fit's own log tags the warnings above "[fit warning] "; each is shown once.
    const QString fit_tag = QStringLiteral("[fit warning] ");
    // A pending warning is skipped if it is already listed, either verbatim or after removing the
    // tag. For example, if "X" was added above, "[fit warning] X" is dropped.
    for (const QString& warning : std::exchange(_pending_warnings, {}))
        if (!result_warnings.contains(warning) &&
            !(warning.startsWith(fit_tag) && result_warnings.contains(warning.mid(fit_tag.size()))))
            result_warnings.push_back(warning);
    results->show_result(*result, bootstrap_result ? &*bootstrap_result : nullptr, result_warnings);

    _set_result_exports_enabled(true);
    _mark_previous_result({});
    // Switches to tab 1. The status text then depends on the warnings: with two warnings after
    // 3.456 s it reads "Fit finished with 2 warnings in 3.46 s: " followed by the first warning.
    tabs->setCurrentIndex(1);
    // A fit with warnings is not reported as plainly completed: the bar names
    // the first, the note beside the summary all of them.
    if (result_warnings.isEmpty())
        _show_timed_status(qstr(format("Fit completed in {:.2f} s", result->elapsed_seconds)), FIT_MESSAGE_MILLISECONDS);
    else
        _show_timed_status(qstr(format("Fit finished with {} in {:.2f} s: ",
                                       result_warnings.size() == 1 ? std::string("a warning")
                                                                   : format("{} warnings", result_warnings.size()),
                                       result->elapsed_seconds)) +
                               result_warnings.front(),
                           FIT_MESSAGE_MILLISECONDS);
}

// The full details go to the log and the short message to the box. _busy is still true here; it is
// cleared only when the thread finishes.
void FitMainWindow::_fit_failed(const QString& message, const QString& details) {
    _append_log(QStringLiteral("\nFIT FAILED\n") + details + QStringLiteral("\n"));
    // Before the box: a modal box runs its own event loop, in which the thread's
    // end may already set "Ready"; the failure message must not come after it.
    _show_timed_status(QStringLiteral("Fit failed"), FIT_MESSAGE_MILLISECONDS);
    // The stored result is kept and stays on show, marked as previous.
    _mark_previous_result(NOTE_FAILED);
    dialogs.critical(this, QStringLiteral("Fit failed"),
                     message + QStringLiteral("\n\nFull diagnostic details are available in the integrated terminal."));
}

// No box is shown for a cancel; the log, the status bar and the previous-result note record it.
void FitMainWindow::_fit_cancelled() {
    _append_log(QStringLiteral("Fit cancelled.\n"));
    _show_timed_status(QStringLiteral("Fit cancelled"), FIT_MESSAGE_MILLISECONDS);
    _mark_previous_result(NOTE_CANCELLED);
}

// Reports are ignored when idle or after a cancel request, so they do not overwrite the
// "Cancelling the fit…" message.
void FitMainWindow::_fit_progress(const QString& stage, qint64 step, qint64 total) {
    if (!_busy || (_cancel_token && _cancel_token->requested())) return;
    QString text = QStringLiteral("Fit in progress… ") + stage;
    if (total > 0) {
        // The bar's range is an int; scale very long totals down.
        const qint64 scale = total > 1'000'000 ? total / 1'000'000 + 1 : 1;
        // For a total of 5,000,000 the scale is 6, giving a range of 833,333; step 3,000,000 then
        // maps to 500,000. Totals up to 1,000,000 keep a scale of 1.
        fit_progress->setRange(0, static_cast<int>(total / scale));
        fit_progress->setValue(static_cast<int>(std::clamp<qint64>(step, 0, total) / scale));
        // The text shows the raw step and total. Only the bar's value is clamped and scaled.
        text += qstr(format(" {} of {}", step, total));
    } else {
        // A total of zero or less switches back to the busy indicator.
        fit_progress->setRange(0, 0);
    }
    statusBar()->showMessage(text);
}

// Does nothing when idle, when there is no token, or when cancel was already requested. Disabling
// the button blocks a second click; _set_busy(false) enables it again.
void FitMainWindow::_cancel_fit() {
    if (!_busy || !_cancel_token || _cancel_token->requested()) return;
    _cancel_token->request();
    run_button->setEnabled(false);
    run_button->setText(QStringLiteral("Cancelling…"));
    statusBar()->showMessage(QStringLiteral("Cancelling the fit…"));
}

// _timed_status remembers the newest timed text. An older timer finds it changed and leaves the
// bar alone, so only the latest message's timer can restore "Ready", and only when idle with an
// empty bar.
void FitMainWindow::_show_timed_status(const QString& text, int milliseconds) {
    _timed_status = text;
    statusBar()->showMessage(text, milliseconds);
    // When the message times out the bar would stay empty: back to "Ready".
    QTimer::singleShot(milliseconds, this, [this, text] {
        if (!_busy && statusBar()->currentMessage().isEmpty() && _timed_status == text)
            statusBar()->showMessage(QStringLiteral("Ready"));
    });
}

void FitMainWindow::_mark_previous_result(const QString& note) { results->mark_previous(note); }

// The export buttons in the results view and the menu action are switched together.
void FitMainWindow::_set_result_exports_enabled(bool enabled) {
    results->set_exports_enabled(enabled);
    save_all_npz_action->setEnabled(enabled);
}

// Called from every field control's change signal. It is skipped while busy, because the running
// note is in force, and when there is no result.
void FitMainWindow::_settings_changed() {
    if (_busy || !result) return;
    // The shown result stays exportable (its archive records its own
    // settings), but no longer matches the panel; set back, it matches again.
    const bool differs = !(_config() == result->config);
    // The note is cleared only if it is the settings note, so a failed or cancelled note stays
    // until the next fit.
    if (differs)
        _mark_previous_result(NOTE_SETTINGS);
    else if (results->previous_note() == NOTE_SETTINGS)
        _mark_previous_result({});
}

// Runs on the GUI thread after the worker's thread has stopped. The thread pointer is taken before
// _thread is cleared so that it can still be deleted below.
void FitMainWindow::_fit_thread_finished() {
    QThread* thread = _thread.data();
    _worker = nullptr;
    _thread = nullptr;
    _cancel_token.reset();
    _set_busy(false);
    // Reapplies the per-control enabling rule once the busy lock lifts.
    _update_enabled_states();
    // After a cancel or a failure the previous result is exportable again.
    _set_result_exports_enabled(result.has_value());
    fit_progress->hide();
    if (thread != nullptr) thread->deleteLater();
    // Closing is deferred to the next event-loop pass so that this handler returns before the
    // window closes.
    if (_close_after_fit) QTimer::singleShot(0, this, [this] { close(); });
}

}  // namespace velorin::gui
