// SPDX-License-Identifier: MIT
// The window's exports: NPZ archive, trace file, figure images and the log.
// Each works on the stored result (its own path, method and configuration),
// never on the current controls, and a failure changes nothing in the window.
#include <exception>
#include <filesystem>

#include <QFile>
#include <QPlainTextEdit>
#include <QStatusBar>

#include "gui/exports.h"
#include "gui/fit_main_window.h"
#include "laplace_fit_backend/result_archive.h"
#include "laplace_fit_backend/trace_file.h"

namespace velorin::gui {

namespace {

constexpr int SAVED_MESSAGE_MILLISECONDS = 10000;

QString native_text(const std::filesystem::path& path) { return QFile::decodeName(path.native().c_str()); }
std::filesystem::path to_path(const QString& text) { return std::filesystem::path(QFile::encodeName(text).toStdString()); }

}  // namespace

void FitMainWindow::_export_npz() {
    if (!result) return;
    const ExportNames names = export_names(*result);
    const QString chosen =
        dialogs.save_file(this, QStringLiteral("Save all numerical results"), native_text(names.npz), NPZ_FILE_FILTER);
    if (chosen.isEmpty()) return;
    std::filesystem::path destination;
    try {
        destination = backend::save_result_npz(*result, to_path(chosen));
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        dialogs.critical(this, QStringLiteral("Export failed"), message);
        _append_log(QStringLiteral("ERROR exporting results: ") + message + QStringLiteral("\n"));
        return;
    }
    _append_log(QStringLiteral("Results exported to: ") + native_text(destination) + QStringLiteral("\n"));
    statusBar()->showMessage(QStringLiteral("Saved ") + native_text(destination.filename()), SAVED_MESSAGE_MILLISECONDS);
}

void FitMainWindow::_export_traces() {
    if (!result) return;
    const ExportNames names = export_names(*result);
    const QString chosen =
        dialogs.save_file(this, QStringLiteral("Save fitted traces"), native_text(names.traces), TRACE_FILE_FILTER);
    if (chosen.isEmpty()) return;
    std::filesystem::path destination;
    try {
        destination = backend::trace_file_path(to_path(chosen));
        backend::write_trace_file(*result, destination);
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        dialogs.critical(this, QStringLiteral("Trace export failed"), message);
        _append_log(QStringLiteral("ERROR exporting traces: ") + message + QStringLiteral("\n"));
        return;
    }
    _append_log(QStringLiteral("Traces exported to: ") + native_text(destination) + QStringLiteral("\n"));
    statusBar()->showMessage(QStringLiteral("Saved ") + native_text(destination.filename()), SAVED_MESSAGE_MILLISECONDS);
}

void FitMainWindow::_export_figures() {
    if (!result) return;
    const ExportNames names = export_names(*result);
    const QString chosen =
        dialogs.folder(this, QStringLiteral("Choose a folder for figures"), native_text(names.folder));
    if (chosen.isEmpty()) return;
    std::vector<std::filesystem::path> written;
    try {
        const std::filesystem::path folder = std::filesystem::absolute(to_path(chosen));
        written = save_figures({{input_figure.get(), names.input_figure},
                                {fit_figure.get(), names.fit_figure},
                                {diagnostic_figure.get(), names.diagnostics_figure}},
                               folder);
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        dialogs.critical(this, QStringLiteral("Figure export failed"), message);
        _append_log(QStringLiteral("ERROR exporting figures: ") + message + QStringLiteral("\n"));
        return;
    }
    QString text = QStringLiteral("Figures exported:\n");
    for (const std::filesystem::path& path : written) text += QStringLiteral("  ") + native_text(path) + QStringLiteral("\n");
    _append_log(text);
}

void FitMainWindow::_save_log() {
    const QString chosen = dialogs.save_file(this, QStringLiteral("Save terminal log"),
                                             expand_home(last_directory) + QStringLiteral("/") + LOG_FILE_NAME, LOG_FILE_FILTER);
    if (chosen.isEmpty()) return;
    try {
        write_log_file(log_view->toPlainText(), to_path(chosen));
    } catch (const std::exception& error) {
        dialogs.critical(this, QStringLiteral("Cannot save log"), QString::fromUtf8(error.what()));
    }
}

}  // namespace velorin::gui
