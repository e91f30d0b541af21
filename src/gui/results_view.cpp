// SPDX-License-Identifier: MIT
#include "gui/results_view.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include "common/format.h"
#include "gui/figure.h"
#include "gui/figure_canvas.h"
#include "gui/legend_menu.h"
#include "gui/navigation_toolbar.h"
#include "gui/plot_panel.h"
#include "gui/populations_table.h"
#include "gui/result_plots.h"
#include "gui/stale_note.h"
#include "laplace_fit_backend/fit_summary.h"

namespace velorin::gui {

// Builds both figures with their panels and the summary page, and wires the residual selector and
// the export buttons. Every graph is drawn later, by show_result.
ResultsView::ResultsView(const Dialogs& dialogs, ExportFolder* export_folder, std::function<void(const QString&)> log,
                         QObject* parent)
    : QObject(parent) {
    fit_figure_ = std::make_unique<Figure>(10.0, 7.0, 2, 2);
    // The selector's item data ("statistical", "normalized", "counts") must equal the display
    // strings of result_plots.h, because show_result finds the default display by that data and
    // the drawing functions take it as the mode.
    fit_panel_ = new PlotPanel(*fit_figure_,
                               {QStringLiteral("Signal and fit"), QStringLiteral("Raw observation"),
                                QStringLiteral("Lifetime distribution"), QStringLiteral("Residuals")},
                               {{QStringLiteral("χ² / bin"), QStringLiteral("statistical")},
                                {QStringLiteral("Normalized"), QStringLiteral("normalized")},
                                {QStringLiteral("Absolute (counts)"), QStringLiteral("counts")}});
    // Graph 2, the lifetime distribution, is plotted against tau rather than time, so it keeps its
    // own X scale.
    fit_panel_->link_x_scales({0, 1, 3});  // signal, raw counts and residuals share the time axis

    diagnostic_figure_ = std::make_unique<Figure>(10.0, 5.0, 1, 3);
    diagnostic_panel_ = new PlotPanel(*diagnostic_figure_, {QStringLiteral("L-curve"), QStringLiteral("Offset history"),
                                                            QStringLiteral("Rise-time history")});

    // Result graphs: double-click to enlarge, right-click for the legend.
    for (auto [figure, panel] : {std::pair{fit_figure_.get(), fit_panel_}, std::pair{diagnostic_figure_.get(), diagnostic_panel_}}) {
        // The drawing functions only draw into the figure, so each change made through the figure
        // reaches the screen only through this canvas redraw request.
        figure->enlarge_on_double_click([panel] { panel->canvas->request_redraw(); });
        enable_legend_menu(*figure, [panel] { panel->canvas->request_redraw(); });
        // The panel and its toolbar each keep a copy of the dialogs, so the caller's object need
        // not outlive the view.
        panel->dialogs = dialogs;
        panel->toolbar->dialogs = dialogs;
    }
    fit_stale_note_ = new StaleNote(fit_panel_->canvas);
    diagnostic_stale_note_ = new StaleNote(diagnostic_panel_->canvas);
    // Changing the display redraws only the residual graph and keeps its scales. show_result
    // blocks this signal while it sets the default, so a new result is drawn once, with fresh
    // scales.
    connect(residual_display(), qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int) { redraw_residuals(); });

    // This call creates the export buttons and the other summary members, so it must run before
    // the connects below, which would otherwise get null senders.
    summary_page_ = build_summary_page(dialogs, export_folder, std::move(log));
    pages_ = {fit_panel_, diagnostic_panel_, summary_page_};
    connect(export_npz_button_, &QPushButton::clicked, this, &ResultsView::export_npz_requested);
    connect(export_traces_button_, &QPushButton::clicked, this, &ResultsView::export_traces_requested);
    connect(export_figures_button_, &QPushButton::clicked, this, &ResultsView::export_figures_requested);
}

// Pages no tab widget adopted (a view used on its own) are the view's to delete;
// adopted ones their tab widget deletes, maybe first.
ResultsView::~ResultsView() {
    // A page that a tab widget has already deleted shows up here as null through its QPointer. A
    // page still inside a tab widget has a parent and is left for that widget to delete.
    for (const QPointer<QWidget>& page : pages_)
        if (page != nullptr && page->parentWidget() == nullptr) delete page.data();
}

// Sets warning_note_, summary_table_, populations_panel_ and the three export buttons as it builds
// them. It returns a parentless widget, which the caller or the destructor owns.
QWidget* ResultsView::build_summary_page(const Dialogs& dialogs, ExportFolder* export_folder,
                                         std::function<void(const QString&)> log) {
    auto* summary = new QWidget;
    auto* layout = new QVBoxLayout(summary);
    auto* note = new QLabel(QStringLiteral(
        "The displayed primary statistic follows the selected fitting method. Pearson χ² and Poisson deviance remain "
        "available as diagnostics."));
    note->setWordWrap(true);
    layout->addWidget(note);
    warning_note_ = new QLabel;
    warning_note_->setObjectName(QStringLiteral("resultWarningNote"));
    warning_note_->setWordWrap(true);
    warning_note_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Stays hidden until show_warnings gets at least one warning.
    warning_note_->hide();
    layout->addWidget(warning_note_);
    // Starts with no rows; fill_summary sets the row count for each result.
    summary_table_ = new QTableWidget(0, 2);
    summary_table_->setHorizontalHeaderLabels({QStringLiteral("Quantity"), QStringLiteral("Value")});
    summary_table_->horizontalHeader()->setStretchLastSection(true);
    summary_table_->verticalHeader()->setVisible(false);
    summary_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    summary_table_->setAlternatingRowColors(true);
    enable_tsv_copy(summary_table_);
    summary_stale_note_ = new StaleNote(summary_table_);
    populations_panel_ = new PopulationsPanel(dialogs, std::move(log));
    populations_panel_->set_export_folder(export_folder);
    auto* tables = new QHBoxLayout;
    tables->addWidget(summary_table_, 2);
    tables->addWidget(populations_panel_, 3);
    layout->addLayout(tables, 1);
    export_npz_button_ = new QPushButton(QStringLiteral("Save all results (NPZ)…"));
    export_npz_button_->setToolTip(QStringLiteral(
        "Save raw data and IRF, processed curves, fit, lifetime distribution, residuals, diagnostics, metrics, and the "
        "complete fit configuration. With a bootstrap, also its band, intervals, sample count and seed."));
    export_traces_button_ = new QPushButton(QStringLiteral("Save traces (ASCII)…"));
    export_traces_button_->setToolTip(QStringLiteral(
        "Save the fitted-window time, data minus background, fit, and fit plus background as four tab-delimited ASCII "
        "columns."));
    export_figures_button_ = new QPushButton(QStringLiteral("Export figures…"));
    auto* buttons = new QHBoxLayout;
    for (QPushButton* button : {export_npz_button_, export_traces_button_, export_figures_button_}) {
        // The buttons start disabled and are enabled only by set_exports_enabled(true).
        button->setEnabled(false);
        buttons->addWidget(button);
    }
    buttons->addStretch();
    layout->addLayout(buttons);
    return summary;
}

// Indices are row-major, so fit graph 2 is the lifetime distribution and graph 3 the residuals.
Graph& ResultsView::fit_graph(int index) const { return fit_figure_->graph(index); }
Graph& ResultsView::diagnostic_graph(int index) const { return diagnostic_figure_->graph(index); }
QComboBox* ResultsView::residual_display() const { return fit_panel_->residual_selector; }

void ResultsView::show_result(const backend::FitResult& result, const backend::BootstrapResult* bootstrap,
                              const QStringList& warnings) {
    // Keeps a copy so that redraw_residuals can redraw later without the caller's result.
    shown_ = result;
    show_warnings(warnings);
    {
        const QSignalBlocker blocker(residual_display());
        // If the default display were not among the item data, findData would give -1 and clear
        // the selection. currentData would then be empty, which draws as "statistical".
        residual_display()->setCurrentIndex(residual_display()->findData(default_residual_display(result.fit_method)));
    }
    draw_fit_figure(*fit_figure_, result, residual_display()->currentData().toString());
    // Marks the populations on the lifetime distribution graph just drawn, together with the
    // bootstrap when there is one.
    mark_populations(fit_graph(2), result, bootstrap);
    fit_panel_->canvas->request_redraw();
    fit_panel_->refresh_scale_buttons();
    draw_diagnostics_figure(*diagnostic_figure_, result);
    diagnostic_panel_->canvas->request_redraw();
    diagnostic_panel_->refresh_scale_buttons();
    fill_summary(result, bootstrap);
    // Once set, drawn_ stays true; withdraw_result does not clear it, so mark_previous can still
    // grey an old result.
    drawn_ = true;
}

void ResultsView::redraw_residuals() {
    // Does nothing before the first result and after withdraw_result.
    if (!shown_) return;
    draw_residual_graph(fit_graph(3), *shown_, residual_display()->currentData().toString(), true);
    fit_panel_->canvas->request_redraw();
    fit_panel_->refresh_scale_buttons();
}

// Duplicates are found by quantity name, and the first row with a name wins. For example, with
// poisson_mle the deviance appears twice among the shared rows, so only its first row is shown and
// two table rows become one.
void ResultsView::fill_summary(const backend::FitResult& result, const backend::BootstrapResult* bootstrap) {
    // The shared rows repeat the method's own statistic among the diagnostics
    // (poisson_mle: the deviance twice); the table shows each quantity once.
    std::vector<backend::SummaryRow> rows;
    for (backend::SummaryRow& row : backend::summary_rows(result))
        if (std::none_of(rows.begin(), rows.end(), [&](const auto& kept) { return kept.quantity == row.quantity; }))
            rows.push_back(std::move(row));
    summary_table_->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const backend::SummaryRow& row = rows[static_cast<std::size_t>(r)];
        summary_table_->setItem(r, 0, new QTableWidgetItem(QString::fromStdString(row.quantity)));
        auto* value = new QTableWidgetItem(QString::fromStdString(row.value));
        // When the row carries a number, the copy role holds repr of that number, so a copied cell
        // gives that form rather than the formatted display text.
        if (row.number) value->setData(COPY_TEXT_ROLE, QString::fromStdString(repr(*row.number)));
        summary_table_->setItem(r, 1, value);
    }
    // Names and values share the table's width whatever its size, so that on a
    // small screen the long names cannot push the values out of view; a cut
    // text shows whole on hover.
    for (int column = 0; column < 2; ++column)
        summary_table_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Stretch);
    // Every cell gets a tooltip with its own text, so a value cut short by the stretched columns
    // can still be read whole.
    for (int r = 0; r < summary_table_->rowCount(); ++r)
        for (int column = 0; column < 2; ++column)
            summary_table_->item(r, column)->setToolTip(summary_table_->item(r, column)->text());
    populations_panel_->show_result(result, bootstrap);
}

void ResultsView::withdraw_result() {
    // Only the stored result and the populations and warnings are cleared. The figures and the
    // summary table keep what they last showed.
    shown_.reset();
    populations_panel_->withdraw_result();
    show_warnings({});
}

void ResultsView::mark_previous(const QString& note) {
    // Until a result has been drawn, any note becomes empty, so the empty views are never covered.
    const QString shown = drawn_ ? note : QString();
    for (StaleNote* cover : {fit_stale_note_, diagnostic_stale_note_, summary_stale_note_}) cover->set_note(shown);
    populations_panel_->set_stale_note(shown);
}

// Reads the fit cover alone; mark_previous always gives all three covers the same note.
QString ResultsView::previous_note() const { return fit_stale_note_->note(); }

void ResultsView::set_exports_enabled(bool enabled) {
    for (QPushButton* button : {export_npz_button_, export_traces_button_, export_figures_button_})
        button->setEnabled(enabled);
    populations_panel_->set_exports_enabled(enabled);
    for (PlotPanel* panel : {fit_panel_, diagnostic_panel_}) {
        panel->set_scale_controls_enabled(enabled);
        // After enabling, the scale buttons are refreshed to match the graphs' current scales.
        if (enabled) panel->refresh_scale_buttons();
    }
}

void ResultsView::show_warnings(const QStringList& warnings) {
    if (warnings.isEmpty()) {
        warning_note_->hide();
        warning_note_->clear();
        return;
    }
    // For two warnings "a" and "b" the text is "Warnings about this fit:", then "• a" and "• b" on
    // lines of their own; a single warning takes the singular heading.
    QString text = warnings.size() == 1 ? QStringLiteral("Warning about this fit:") : QStringLiteral("Warnings about this fit:");
    for (const QString& warning : warnings) text += QStringLiteral("\n• ") + warning;
    warning_note_->setText(text);
    warning_note_->show();
}

}  // namespace velorin::gui
