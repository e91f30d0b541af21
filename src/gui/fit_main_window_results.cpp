// SPDX-License-Identifier: MIT
// The window's result views: both figures, the residual display and the summary table.
#include <algorithm>

#include <QComboBox>
#include <QHeaderView>
#include <QTableWidget>

#include "common/format.h"
#include "gui/figure.h"
#include "gui/figure_canvas.h"
#include "gui/fit_main_window.h"
#include "gui/plot_panel.h"
#include "gui/populations_table.h"
#include "gui/result_plots.h"
#include "laplace_fit_backend/fit_summary.h"

namespace velorin::gui {

void FitMainWindow::_plot_result(const backend::FitResult& fit) {
    draw_fit_figure(*fit_figure, fit, residual_display->currentData().toString());
    mark_populations(*fit_axes.at(2), fit, bootstrap_result ? &*bootstrap_result : nullptr);
    fit_panel->canvas->request_redraw();
    fit_panel->refresh_scale_buttons();
    draw_diagnostics_figure(*diagnostic_figure, fit);
    diagnostic_panel->canvas->request_redraw();
    diagnostic_panel->refresh_scale_buttons();
}

void FitMainWindow::_draw_residual_axis(const backend::FitResult& fit, bool preserve_scales) {
    draw_residual_graph(*fit_axes.at(3), fit, residual_display->currentData().toString(), preserve_scales);
}

void FitMainWindow::_update_residual_plot() {
    if (!result) return;
    _draw_residual_axis(*result, true);
    fit_panel->canvas->request_redraw();
    fit_panel->refresh_scale_buttons();
}

void FitMainWindow::_fill_summary(const backend::FitResult& fit) {
    // The shared rows repeat the method's own statistic among the diagnostics
    // (poisson_mle: the deviance twice); the table shows each quantity once.
    std::vector<backend::SummaryRow> rows;
    for (backend::SummaryRow& row : backend::summary_rows(fit))
        if (std::none_of(rows.begin(), rows.end(), [&](const auto& kept) { return kept.quantity == row.quantity; }))
            rows.push_back(std::move(row));
    summary_table->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const backend::SummaryRow& row = rows[static_cast<std::size_t>(r)];
        summary_table->setItem(r, 0, new QTableWidgetItem(QString::fromStdString(row.quantity)));
        auto* value = new QTableWidgetItem(QString::fromStdString(row.value));
        if (row.number) value->setData(COPY_TEXT_ROLE, QString::fromStdString(repr(*row.number)));
        summary_table->setItem(r, 1, value);
    }
    // Names and values share the table's width whatever its size, so that on a
    // small screen the long names cannot push the values out of view; a cut
    // text shows whole on hover.
    for (int column = 0; column < 2; ++column)
        summary_table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Stretch);
    for (int r = 0; r < summary_table->rowCount(); ++r)
        for (int column = 0; column < 2; ++column)
            summary_table->item(r, column)->setToolTip(summary_table->item(r, column)->text());
    populations_panel->show_result(fit, bootstrap_result ? &*bootstrap_result : nullptr);
}

}  // namespace velorin::gui
