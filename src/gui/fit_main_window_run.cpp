// SPDX-License-Identifier: MIT
// Running a fit from the window: the checks before the start, one worker
// thread per fit, and the handlers of its outcome.
#include <exception>
#include <optional>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>

#include "common/format.h"
#include "gui/fit_main_window.h"
#include "gui/fit_worker.h"
#include "gui/plot_panel.h"
#include "gui/qt_text.h"
#include "gui/result_plots.h"

namespace velorin::gui {

namespace {

constexpr int FIT_MESSAGE_MILLISECONDS = 15000;

}  // namespace

void FitMainWindow::_connect_fit_controls() {
    connect(run_button, &QPushButton::clicked, this, [this] { _start_fit(); });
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

    _set_busy(true);
    _invalidate_result();
    fit_progress->show();

    const bool gaussian = config.use_gaussian_irf;
    auto* thread = new QThread(this);
    auto* worker = new FitWorker(decay_data->counts, irf_counts, config, decay_data->path,
                                 gaussian ? std::nullopt : std::optional(irf_data->path), decay_data->curve_index,
                                 gaussian ? std::nullopt : std::optional(irf_data->curve_index));
    _thread = thread;
    _worker = worker;
    worker->moveToThread(thread);

    connect(thread, &QThread::started, worker, &FitWorker::run);
    connect(worker, &FitWorker::log, this, &FitMainWindow::_append_log, Qt::QueuedConnection);
    connect(worker, &FitWorker::succeeded, this, &FitMainWindow::_fit_succeeded, Qt::QueuedConnection);
    connect(worker, &FitWorker::failed, this, &FitMainWindow::_fit_failed, Qt::QueuedConnection);
    connect(worker, &FitWorker::finished, thread, &QThread::quit);
    connect(worker, &FitWorker::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, this, &FitMainWindow::_fit_thread_finished, Qt::QueuedConnection);
    thread->start();
}

void FitMainWindow::_fit_succeeded(const backend::FitResult& fit) {
    result = fit;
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
    tabs->setCurrentIndex(1);
    statusBar()->showMessage(qstr(format("Fit completed in {:.2f} s", result->elapsed_seconds)),
                             FIT_MESSAGE_MILLISECONDS);
}

void FitMainWindow::_fit_failed(const QString& message, const QString& details) {
    _append_log(QStringLiteral("\nFIT FAILED\n") + details + QStringLiteral("\n"));
    // Before the box: a modal box runs its own event loop, in which the thread's
    // end may already set "Ready"; the failure message must not come after it.
    statusBar()->showMessage(QStringLiteral("Fit failed"), FIT_MESSAGE_MILLISECONDS);
    dialogs.critical(this, QStringLiteral("Fit failed"),
                     message + QStringLiteral("\n\nFull diagnostic details are available in the integrated terminal."));
}

void FitMainWindow::_fit_thread_finished() {
    QThread* thread = _thread.data();
    _worker = nullptr;
    _thread = nullptr;
    _set_busy(false);
    _update_enabled_states();
    fit_progress->hide();
    if (thread != nullptr) thread->deleteLater();
}

}  // namespace velorin::gui
