// SPDX-License-Identifier: MIT
// The "Populations" view beside the numerical summary: the average lifetimes
// and one row per lifetime population of the stored result (with the bootstrap
// intervals when the result has them), and the two CSV exports. Also the
// tab-separated copy (Ctrl+C) of any result table: the selected rows, or the
// whole table, with its header row.
#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QWidget>

#include "gui/dialogs.h"
#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/fit_result.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace velorin::gui {

class Graph;

// A cell's text for copying when it differs from the text shown: the number
// unrounded (shortest round-trip form, no thousands separators), so that what
// is pasted into a spreadsheet is the result, not its display.
inline constexpr int COPY_TEXT_ROLE = Qt::UserRole + 1;

// The table as tab-separated text with its header row: only the selected rows
// when any cell is selected, else every row; each cell's COPY_TEXT_ROLE text
// where it has one, else its text. Lines end in "\n".
QString table_as_tsv(const QTableWidget& table);

// Installs Ctrl+C (QKeySequence::Copy) on `table`: its table_as_tsv goes to the clipboard.
void enable_tsv_copy(QTableWidget* table);

// Marks each population's lifetime on the distribution graph (dashed, labelled),
// and draws the bootstrap band of the photon fraction when given.
void mark_populations(Graph& graph, const backend::FitResult& result, const backend::BootstrapResult* bootstrap);

class PopulationsPanel : public QWidget {
    Q_OBJECT
public:
    // `dialogs` answers the save dialogs and the failure boxes; `log` receives
    // the window's log lines ("...\n").
    PopulationsPanel(Dialogs dialogs, std::function<void(const QString&)> log, QWidget* parent = nullptr);

    // Shows a result (and its bootstrap, or none) and enables the exports.
    void show_result(const backend::FitResult& result, const backend::BootstrapResult* bootstrap = nullptr);
    // The result is no longer the window's (its inputs changed): the table
    // stays on show under the stale cover, and the exports have nothing to write.
    void withdraw_result();
    // Greys the table and the averages with `note` (empty: removes the cover),
    // as the other result views.
    void set_stale_note(const QString& note);
    // Exports allowed while the panel holds a result (off during a run).
    void set_exports_enabled(bool enabled);
    // Where the CSV dialogs start, and remembered after a CSV is written; null
    // (the default): the result's decay folder.
    void set_export_folder(class ExportFolder* folder) { export_folder_ = folder; }

    QTableWidget* table = nullptr;
    QLabel* averages_label = nullptr;  // the four average lifetimes
    class StaleNote* stale_note = nullptr;  // over the table and the averages
    QPushButton* export_distribution_button = nullptr;
    QPushButton* export_populations_button = nullptr;

    void _export_distribution();
    void _export_populations();

private:
    void export_csv(const QString& caption, const char* suffix, bool populations);

    Dialogs dialogs_;
    std::function<void(const QString&)> log_;
    std::optional<backend::FitResult> result_;
    std::optional<backend::BootstrapResult> bootstrap_;
    class ExportFolder* export_folder_ = nullptr;
};

}  // namespace velorin::gui
