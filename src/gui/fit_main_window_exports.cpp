// SPDX-License-Identifier: MIT
// The window's exports: NPZ archive, trace file, figure images and the log.
// Each works on the stored result (its own path, method and configuration),
// never on the current controls, and a failure changes nothing in the window.
#include <exception>
#include <filesystem>
#include <vector>

#include <QFile>
#include <QPlainTextEdit>
#include <QStatusBar>

#include "gui/exports.h"
#include "gui/fit_main_window.h"
#include "gui/input_preview.h"
#include "gui/results_view.h"
#include "gui/qt_text.h"
#include "laplace_fit_backend/result_archive.h"
#include "laplace_fit_backend/trace_file.h"

namespace velorin::gui {

namespace {

// How long a "Saved …" message stays in the status bar: 10 000 ms, that is 10 s, after which the
// status bar clears it.
constexpr int SAVED_MESSAGE_MILLISECONDS = 10000;

// Every export: nothing without a chosen destination; `write` runs on it and
// what it returns goes to `done`; a failure's message goes to `failed`
// instead, and nothing else happens.
template <typename Write, typename Done, typename Failed>
void write_and_report(const QString& chosen, const Write& write, const Done& done, const Failed& failed) {
    // An empty string from the dialog means it was cancelled. Nothing is written or logged then.
    if (chosen.isEmpty()) return;
    // Its type is whatever `write` returns: a path for the NPZ and trace exports, a list of paths
    // for the figures, a bool for the log. That is how one template serves all four. The type must
    // be default-constructible, because it is declared before the try.
    decltype(write(to_path(chosen))) written;
    try {
        // `to_path` also runs inside the try, so a conversion error ends in `failed` just as a
        // write error does.
        written = write(to_path(chosen));
    } catch (const std::exception& error) {
        failed(QString::fromUtf8(error.what()));
        return;
    }
    // `done` runs outside the try. An exception it throws propagates instead of becoming an error
    // box.
    done(written);
}

}  // namespace

void FitMainWindow::_export_npz() {
    // The menu shortcut can fire while no result is stored. No dialog opens then.
    if (!result) return;
    // The proposed file and folder names come from the stored result, not from the current
    // controls.
    const ExportNames names = export_names(*result);
    write_and_report(
        dialogs.save_file(this, QStringLiteral("Save all numerical results"), export_folder.start_file(names.npz),
                          NPZ_FILE_FILTER),
        [&](const std::filesystem::path& chosen) {
            // A bootstrap of this result goes into the same archive, and a null pointer leaves it
            // out. The path `save_result_npz` returns is what the success step logs and remembers.
            return backend::save_result_npz(*result, chosen, bootstrap_result ? &*bootstrap_result : nullptr);
        },
        [&](const std::filesystem::path& destination) {
            // Once this is set, closing the window no longer asks about an unsaved result.
            _result_saved = true;
            export_folder.remember_file(destination);
            _append_log(QStringLiteral("Results exported to: ") + native_text(destination) + QStringLiteral("\n"));
            statusBar()->showMessage(QStringLiteral("Saved ") + native_text(destination.filename()),
                                     SAVED_MESSAGE_MILLISECONDS);
        },
        [&](const QString& message) {
            dialogs.critical(this, QStringLiteral("Export failed"), message);
            _append_log(QStringLiteral("ERROR exporting results: ") + message + QStringLiteral("\n"));
        });
}

void FitMainWindow::_export_traces() {
    if (!result) return;
    const ExportNames names = export_names(*result);
    write_and_report(
        dialogs.save_file(this, QStringLiteral("Save fitted traces"), export_folder.start_file(names.traces),
                          TRACE_FILE_FILTER),
        [&](const std::filesystem::path& chosen) {
            // The file written, logged and remembered is `trace_file_path`'s form of the chosen
            // name, which may differ from what the dialog returned.
            const std::filesystem::path destination = backend::trace_file_path(chosen);
            backend::write_trace_file(*result, destination);
            return destination;
        },
        [&](const std::filesystem::path& destination) {
            export_folder.remember_file(destination);
            _append_log(QStringLiteral("Traces exported to: ") + native_text(destination) + QStringLiteral("\n"));
            statusBar()->showMessage(QStringLiteral("Saved ") + native_text(destination.filename()),
                                     SAVED_MESSAGE_MILLISECONDS);
        },
        [&](const QString& message) {
            dialogs.critical(this, QStringLiteral("Trace export failed"), message);
            _append_log(QStringLiteral("ERROR exporting traces: ") + message + QStringLiteral("\n"));
        });
}

void FitMainWindow::_export_figures() {
    if (!result) return;
    const ExportNames names = export_names(*result);
    write_and_report(
        dialogs.folder(this, QStringLiteral("Choose a folder for figures"), export_folder.start_folder(names.folder)),
        [&](const std::filesystem::path& chosen) {
            // Three figures are written, each under its name from `names`: the input preview's own
            // figure, the fit figure and the diagnostics figure. The folder is made absolute here,
            // once.
            return save_figures({{&preview->separate_figure(), names.input_figure},
                                 {&results->fit_figure(), names.fit_figure},
                                 {&results->diagnostic_figure(), names.diagnostics_figure}},
                                std::filesystem::absolute(chosen));
        },
        [&](const std::vector<std::filesystem::path>& written) {
            // Only the first file written sets the next start folder. An empty list leaves the
            // export folder as it was.
            if (!written.empty()) export_folder.remember_file(written.front());
            QString text = QStringLiteral("Figures exported:\n");
            for (const std::filesystem::path& path : written)
                text += QStringLiteral("  ") + native_text(path) + QStringLiteral("\n");
            _append_log(text);
        },
        [&](const QString& message) {
            dialogs.critical(this, QStringLiteral("Figure export failed"), message);
            _append_log(QStringLiteral("ERROR exporting figures: ") + message + QStringLiteral("\n"));
        });
}

void FitMainWindow::_save_log() {
    write_and_report(
        dialogs.save_file(this, QStringLiteral("Save terminal log"), expand_home(last_directory) + QStringLiteral("/") + LOG_FILE_NAME,
                          LOG_FILE_FILTER),
        [&](const std::filesystem::path& chosen) {
            write_log_file(log_view->toPlainText(), chosen);
            // Success needs no report, so the done step below is empty. A failure gets a box but
            // no log line.
            return true;
        },
        [](bool) {},
        [&](const QString& message) { dialogs.critical(this, QStringLiteral("Cannot save log"), message); });
}

}  // namespace velorin::gui
