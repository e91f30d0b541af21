// SPDX-License-Identifier: MIT
// Running a fit from the window: the checks before the start, one worker
// thread per fit, and the handlers of its outcome.
#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <QAction>
#include <QShortcut>
#include <QTimer>
#include <QComboBox>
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
#include "gui/plot_panel.h"
#include "gui/qt_text.h"
#include "gui/result_plots.h"
#include "gui/stale_note.h"

namespace velorin::gui {

namespace {

constexpr int FIT_MESSAGE_MILLISECONDS = 15000;

const QString NOTE_RUNNING = QStringLiteral("Previous result · a new fit is running");
const QString NOTE_FAILED = QStringLiteral("Previous result · the last fit failed");
const QString NOTE_CANCELLED = QStringLiteral("Previous result · the last fit was cancelled");

}  // namespace

void FitMainWindow::_connect_fit_controls() {
    // While a fit runs the button cancels it; the shortcuts only ever start one.
    connect(run_button, &QPushButton::clicked, this, [this] { _busy ? _cancel_fit() : _start_fit(); });
    for (QShortcut* shortcut : run_shortcuts)
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (!_busy && !_loading) _start_fit();
        });
    connect(save_log_button, &QPushButton::clicked, this, [this] { _save_log(); });
    connect(export_npz_button, &QPushButton::clicked, this, [this] { _export_npz(); });
    connect(save_all_npz_action, &QAction::triggered, this, [this] { _export_npz(); });
    connect(export_traces_button, &QPushButton::clicked, this, [this] { _export_traces(); });
    connect(export_figures_button, &QPushButton::clicked, this, [this] { _export_figures(); });
    connect(residual_display, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int) { _update_residual_plot(); });
}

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
    if (!config.use_gaussian_irf) irf_counts = irf_data->counts;
    try {
        std::optional<backend::CountView> irf_view;
        if (irf_counts) irf_view.emplace(*irf_counts);
        config.validate(decay_data->counts, irf_view);
        _extra_validation(config);
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        dialogs.warning(this, QStringLiteral("Invalid fit settings"), message);
        _append_log(QStringLiteral("SETTINGS ERROR: ") + message + QStringLiteral("\n"));
        return;
    }

    if (decay_data->bin_width_ns && !bin_widths_close(config.dt, *decay_data->bin_width_ns)) {
        const QString question = qstr(format(
            "The decay header reports {:g} ns/channel, but dt is set to {:g} ns/channel. Continue with the entered "
            "value?",
            *decay_data->bin_width_ns, config.dt));
        if (!dialogs.question(this, QStringLiteral("Bin-width mismatch"), question)) return;
    }

    if (bootstrap_samples->value() == 1) {
        dialogs.warning(this, QStringLiteral("Invalid fit settings"),
                        QStringLiteral("Bootstrap samples must be 0 (off) or at least 2."));
        return;
    }

    _set_busy(true);
    _invalidate_result();
    _pending_bootstrap.reset();
    _mark_previous_result(NOTE_RUNNING);
    fit_progress->setRange(0, 0);
    fit_progress->show();

    const bool gaussian = config.use_gaussian_irf;
    auto* thread = new QThread(this);
    auto* worker = new FitWorker(decay_data->counts, irf_counts, config, decay_data->path,
                                 gaussian ? std::nullopt : std::optional(irf_data->path), decay_data->curve_index,
                                 gaussian ? std::nullopt : std::optional(irf_data->curve_index));
    _thread = thread;
    _worker = worker;
    _cancel_token = worker->cancellation;
    worker->kernel_cache = _kernel_cache;
    worker->on_start = _on_fit_start;
    if (bootstrap_samples->value() > 0)
        worker->bootstrap_settings = backend::BootstrapSettings{bootstrap_samples->value(),
                                                                static_cast<std::uint64_t>(bootstrap_seed->value())};
    worker->moveToThread(thread);

    connect(thread, &QThread::started, worker, &FitWorker::run);
    connect(worker, &FitWorker::log, this, &FitMainWindow::_append_log, Qt::QueuedConnection);
    connect(worker, &FitWorker::bootstrapped, this, &FitMainWindow::_fit_bootstrapped, Qt::QueuedConnection);
    connect(worker, &FitWorker::succeeded, this, &FitMainWindow::_fit_succeeded, Qt::QueuedConnection);
    connect(worker, &FitWorker::failed, this, &FitMainWindow::_fit_failed, Qt::QueuedConnection);
    connect(worker, &FitWorker::cancelled, this, &FitMainWindow::_fit_cancelled, Qt::QueuedConnection);
    connect(worker, &FitWorker::progress, this, &FitMainWindow::_fit_progress, Qt::QueuedConnection);
    connect(worker, &FitWorker::finished, thread, &QThread::quit);
    connect(worker, &FitWorker::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, this, &FitMainWindow::_fit_thread_finished, Qt::QueuedConnection);
    thread->start();
}

void FitMainWindow::_fit_bootstrapped(const backend::BootstrapResult& bootstrap) { _pending_bootstrap = bootstrap; }

void FitMainWindow::_fit_succeeded(const backend::FitResult& fit) {
    result = fit;
    bootstrap_result = std::exchange(_pending_bootstrap, std::nullopt);
    {
        const QSignalBlocker blocker(residual_display);
        residual_display->setCurrentIndex(residual_display->findData(default_residual_display(result->fit_method)));
    }
    _plot_result(*result);
    _fill_summary(*result);

    for (QPushButton* button : {export_npz_button, export_traces_button, export_figures_button}) button->setEnabled(true);
    save_all_npz_action->setEnabled(true);
    for (PlotPanel* panel : {fit_panel, diagnostic_panel}) {
        panel->set_scale_controls_enabled(true);
        panel->refresh_scale_buttons();
    }
    _mark_previous_result({});
    _result_drawn = true;
    tabs->setCurrentIndex(1);
    _show_timed_status(qstr(format("Fit completed in {:.2f} s", result->elapsed_seconds)), FIT_MESSAGE_MILLISECONDS);
}

void FitMainWindow::_fit_failed(const QString& message, const QString& details) {
    _append_log(QStringLiteral("\nFIT FAILED\n") + details + QStringLiteral("\n"));
    // Before the box: a modal box runs its own event loop, in which the thread's
    // end may already set "Ready"; the failure message must not come after it.
    _show_timed_status(QStringLiteral("Fit failed"), FIT_MESSAGE_MILLISECONDS);
    _mark_previous_result(NOTE_FAILED);
    dialogs.critical(this, QStringLiteral("Fit failed"),
                     message + QStringLiteral("\n\nFull diagnostic details are available in the integrated terminal."));
}

void FitMainWindow::_fit_cancelled() {
    _append_log(QStringLiteral("Fit cancelled.\n"));
    _show_timed_status(QStringLiteral("Fit cancelled"), FIT_MESSAGE_MILLISECONDS);
    _mark_previous_result(NOTE_CANCELLED);
}

void FitMainWindow::_fit_progress(const QString& stage, qint64 step, qint64 total) {
    if (!_busy || (_cancel_token && _cancel_token->requested())) return;
    QString text = QStringLiteral("Fit in progress… ") + stage;
    if (total > 0) {
        // The bar's range is an int; scale very long totals down.
        const qint64 scale = total > 1'000'000 ? total / 1'000'000 + 1 : 1;
        fit_progress->setRange(0, static_cast<int>(total / scale));
        fit_progress->setValue(static_cast<int>(std::clamp<qint64>(step, 0, total) / scale));
        text += qstr(format(" {} of {}", step, total));
    } else {
        fit_progress->setRange(0, 0);
    }
    statusBar()->showMessage(text);
}

void FitMainWindow::_cancel_fit() {
    if (!_busy || !_cancel_token || _cancel_token->requested()) return;
    _cancel_token->request();
    run_button->setEnabled(false);
    run_button->setText(QStringLiteral("Cancelling…"));
    statusBar()->showMessage(QStringLiteral("Cancelling the fit…"));
}

void FitMainWindow::_show_timed_status(const QString& text, int milliseconds) {
    _timed_status = text;
    statusBar()->showMessage(text, milliseconds);
    // When the message times out the bar would stay empty: back to "Ready".
    QTimer::singleShot(milliseconds, this, [this, text] {
        if (!_busy && statusBar()->currentMessage().isEmpty() && _timed_status == text)
            statusBar()->showMessage(QStringLiteral("Ready"));
    });
}

void FitMainWindow::_mark_previous_result(const QString& note) {
    const QString shown = _result_drawn ? note : QString();
    for (StaleNote* cover : {fit_stale_note, diagnostic_stale_note, summary_stale_note})
        if (cover != nullptr) cover->set_note(shown);
}

void FitMainWindow::_fit_thread_finished() {
    QThread* thread = _thread.data();
    _worker = nullptr;
    _thread = nullptr;
    _cancel_token.reset();
    _set_busy(false);
    _update_enabled_states();
    fit_progress->hide();
    if (thread != nullptr) thread->deleteLater();
    if (_close_after_fit) QTimer::singleShot(0, this, [this] { close(); });
}

}  // namespace velorin::gui
