// SPDX-License-Identifier: MIT
// The result tabs: "Fit results" (the fit figure and its residual display),
// "Optimization diagnostics", and "Numerical summary" (the warnings note, the
// summary table, the populations panel and the export buttons).
//
// It shows one result at a time. When that result is no longer the current
// one (a run is under way, the input or the settings changed, a run failed or
// was cancelled) it stays drawn, greyed by a note, until the next is shown.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "gui/dialogs.h"
#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/fit_result.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace velorin::gui {

class ExportFolder;
class Figure;
class Graph;
class PlotPanel;
class PopulationsPanel;
class StaleNote;

class ResultsView : public QObject {
    Q_OBJECT
public:
    // `dialogs` answers the panels' boxes; the populations panel starts its
    // export dialogs in `export_folder` (not owned, outlives the view) and
    // reports each written file through `log`.
    ResultsView(const Dialogs& dialogs, ExportFolder* export_folder, std::function<void(const QString&)> log,
                QObject* parent = nullptr);
    ~ResultsView() override;
    ResultsView(const ResultsView&) = delete;
    ResultsView& operator=(const ResultsView&) = delete;

    // The three tab pages, in their order. The caller puts them in its tabs (which own them).
    PlotPanel* fit_page() const { return fit_panel_; }
    PlotPanel* diagnostics_page() const { return diagnostic_panel_; }
    QWidget* summary_page() const { return summary_page_; }

    // Draws `result` anew in every view (fresh scales, the residual display of
    // its method), with its bootstrap (may be nullptr) and the warnings about it.
    void show_result(const backend::FitResult& result, const backend::BootstrapResult* bootstrap,
                     const QStringList& warnings);
    // The result is gone (new input): its populations and warnings are withdrawn,
    // the figures stay under whatever note mark_previous put on them.
    void withdraw_result();
    // Greys every view with `note` while a result has ever been drawn (empty: removes the cover).
    void mark_previous(const QString& note);
    // The note now over the views (empty when none).
    QString previous_note() const;
    // The three export buttons, the populations exports and the graphs' scale controls.
    void set_exports_enabled(bool enabled);
    // The warnings note above the summary; hidden when `warnings` is empty.
    void show_warnings(const QStringList& warnings);

    // Read back (tests, the self-test, figure exports).
    Figure& fit_figure() const { return *fit_figure_; }
    Figure& diagnostic_figure() const { return *diagnostic_figure_; }
    Graph& fit_graph(int index) const;
    Graph& diagnostic_graph(int index) const;
    PlotPanel* fit_panel() const { return fit_panel_; }
    PlotPanel* diagnostic_panel() const { return diagnostic_panel_; }
    QComboBox* residual_display() const;
    QTableWidget* summary_table() const { return summary_table_; }
    QLabel* warning_note() const { return warning_note_; }
    PopulationsPanel* populations_panel() const { return populations_panel_; }
    StaleNote* fit_stale_note() const { return fit_stale_note_; }
    StaleNote* diagnostic_stale_note() const { return diagnostic_stale_note_; }
    StaleNote* summary_stale_note() const { return summary_stale_note_; }
    QPushButton* export_npz_button() const { return export_npz_button_; }
    QPushButton* export_traces_button() const { return export_traces_button_; }
    QPushButton* export_figures_button() const { return export_figures_button_; }

signals:
    void export_npz_requested();
    void export_traces_requested();
    void export_figures_requested();

private:
    QWidget* build_summary_page(const Dialogs& dialogs, ExportFolder* export_folder,
                                std::function<void(const QString&)> log);
    void fill_summary(const backend::FitResult& result, const backend::BootstrapResult* bootstrap);
    // Redraws the residual graph of the shown result in the chosen display, keeping its scales.
    void redraw_residuals();

    std::unique_ptr<Figure> fit_figure_;         // 10 × 7 in, 2 × 2
    std::unique_ptr<Figure> diagnostic_figure_;  // 10 × 5 in, 1 × 3
    PlotPanel* fit_panel_ = nullptr;
    PlotPanel* diagnostic_panel_ = nullptr;
    QWidget* summary_page_ = nullptr;
    QTableWidget* summary_table_ = nullptr;
    QLabel* warning_note_ = nullptr;
    PopulationsPanel* populations_panel_ = nullptr;
    StaleNote* fit_stale_note_ = nullptr;
    StaleNote* diagnostic_stale_note_ = nullptr;
    StaleNote* summary_stale_note_ = nullptr;
    QPushButton* export_npz_button_ = nullptr;
    QPushButton* export_traces_button_ = nullptr;
    QPushButton* export_figures_button_ = nullptr;
    std::array<QPointer<QWidget>, 3> pages_;  // the three pages, null once their tab widget deleted them
    std::optional<backend::FitResult> shown_;  // the result drawn, until withdrawn
    bool drawn_ = false;                       // a result has been drawn (current or previous)
};

}  // namespace velorin::gui
