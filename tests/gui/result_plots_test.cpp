// SPDX-License-Identifier: MIT
#include "gui/result_plots.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <QComboBox>
#include <QPushButton>
#include <QTableWidget>
#include <gtest/gtest.h>

#include "gui/figure.h"
#include "gui/graph.h"
#include "gui/plot_panel.h"
#include "gui/results_view.h"
#include "gui/small_result.h"
#include "gui/window_support.h"
#include "laplace_fit_backend/fit_summary.h"

#include <qcustomplot.h>

namespace velorin::gui {
namespace {

// Returns every value except the first. The graphs leave out the first sample, so for times {0,
// 0.128, …} the drawn x starts at 0.128.
std::vector<double> drawn(const std::vector<double>& values) { return {values.begin() + 1, values.end()}; }

// One residual-display scenario. values is a pointer to member that picks which FitResult vector
// the residual line must show. The two text fields are the expected axis label and title.
struct ResidualCase {
    const char* display;
    const char* method;
    std::vector<double> backend::FitResult::*values;
    const char* y_label;
    const char* title;
};

// Statistical residuals use the Pearson vector for poisson_mle and the weighted vector for the
// other two methods. An unknown display name falls back to the statistical WLS view. The numbers
// in the titles come from small_result's statistics.
const ResidualCase RESIDUAL_CASES[] = {
    {"normalized", "poisson_wls", &backend::FitResult::normalized_residuals, "Residual / peak signal",
     "Normalized residuals - RMS = 0.3"},
    {"normalized", "poisson_mle", &backend::FitResult::normalized_residuals, "Residual / peak signal",
     "Normalized residuals - RMS = 0.3"},
    {"counts", "unweighted_nnls", &backend::FitResult::residuals_counts, "Data - fit (counts/bin)",
     "Absolute residuals - RMSE = 2 counts"},
    {"statistical", "poisson_mle", &backend::FitResult::pearson_residuals, "Pearson residual (sigma)",
     "Statistical residuals - Pearson χ²/bin = 1.235"},
    {"statistical", "poisson_wls", &backend::FitResult::weighted_residuals, "Poisson-weighted residual (sigma)",
     "Statistical residuals - WLS χ²/bin = 0.9877"},
    {"statistical", "unweighted_nnls", &backend::FitResult::weighted_residuals, "Poisson-weighted residual (sigma)",
     "Statistical residuals - post-fit Poisson diagnostic χ²/bin = 0.9877"},
    {"anything else", "poisson_wls", &backend::FitResult::weighted_residuals, "Poisson-weighted residual (sigma)",
     "Statistical residuals - WLS χ²/bin = 0.9877"},
};

// The same graph 3 is redrawn for every case, so each draw must replace the previous content:
// exactly one line and one zero reference line every time.
TEST(ResultPlots, ResidualDisplayByModeAndMethod) {
    test::qt_application();
    Figure figure(10.0, 7.0, 2, 2);
    for (const ResidualCase& c : RESIDUAL_CASES) {
        SCOPED_TRACE(std::string(c.display) + " / " + c.method);
        const backend::FitResult r = small_result(c.method);
        Graph& graph = figure.graph(3);
        // With the last argument false the scales start fresh, as the next test shows, so every
        // case expects linear axes.
        draw_residual_graph(graph, r, QString::fromUtf8(c.display), false);
        ASSERT_EQ(graph.lines().size(), 1u);
        EXPECT_EQ(graph.lines()[0].x, drawn(r.time_ns));
        // r.*c.values reads the vector that this case selects from the result.
        EXPECT_EQ(graph.lines()[0].y, drawn(r.*c.values));
        ASSERT_EQ(graph.reference_lines().size(), 1u);
        EXPECT_TRUE(graph.reference_lines()[0].horizontal);
        EXPECT_EQ(graph.reference_lines()[0].position, 0.0);
        EXPECT_EQ(graph.y_label(), QString::fromUtf8(c.y_label));
        EXPECT_EQ(graph.title(), QString::fromUtf8(c.title));
        EXPECT_EQ(graph.x_label(), QStringLiteral("time after analysis start (ns)"));
        EXPECT_EQ(graph.x_scale(), Scale::linear);
        EXPECT_EQ(graph.y_scale(), Scale::linear);
    }
}

// The last argument of draw_residual_graph decides whether the graph keeps its current scales
// (true) or starts fresh (false).
TEST(ResultPlots, ResidualScalesKeptOnAModeChangeAndLogYFallsBackWithoutPositiveValues) {
    test::qt_application();
    Figure figure(10.0, 7.0, 2, 2);
    Graph& graph = figure.graph(3);
    const backend::FitResult r = small_result();
    draw_residual_graph(graph, r, RESIDUAL_STATISTICAL, false);
    graph.set_x_scale(Scale::log);
    graph.set_y_scale(Scale::log);

    // With keep set to true, both log scales survive the change of mode.
    draw_residual_graph(graph, r, RESIDUAL_NORMALIZED, true);
    EXPECT_EQ(graph.x_scale(), Scale::log);
    EXPECT_EQ(graph.y_scale(), Scale::log);

    // Keeping log y is impossible with no positive values, so only y falls back to linear while x
    // stays log.
    draw_residual_graph(graph, r, RESIDUAL_COUNTS, true);  // every value ≤ 0
    EXPECT_EQ(graph.x_scale(), Scale::log);
    EXPECT_EQ(graph.y_scale(), Scale::linear);

    graph.set_y_scale(Scale::log);
    // With keep set to false, the log y set just above is dropped and both axes return to linear.
    draw_residual_graph(graph, r, RESIDUAL_NORMALIZED, false);  // a new result: fresh scales
    EXPECT_EQ(graph.x_scale(), Scale::linear);
    EXPECT_EQ(graph.y_scale(), Scale::linear);
}

TEST(ResultPlots, FitFigureLeavesOutTimeZeroClipsAndSortsLifetimes) {
    test::qt_application();
    Figure figure(10.0, 7.0, 2, 2);
    backend::FitResult r = small_result();
    // A rise time in the result adds a dashed vertical reference line at 1.896 on the lifetime
    // graph and a legend entry naming it.
    r.tau_rise_used = 1.896;
    draw_fit_figure(figure, r, RESIDUAL_STATISTICAL);

    const Graph& signal = figure.graph(0);
    ASSERT_EQ(signal.point_collections().size(), 1u);
    ASSERT_EQ(signal.lines().size(), 1u);
    std::vector<double> points_y;
    for (const auto& p : signal.point_collections()[0].positions) points_y.push_back(p[1]);
    // The 1e-12 entries are values held at a floor, so every point stays drawable on the log y
    // axis these graphs use.
    EXPECT_EQ(points_y, (std::vector<double>{0.5, 1e-12, 1e-12, 0.2, 0.1}));
    EXPECT_EQ(signal.lines()[0].x, drawn(r.time_ns));
    EXPECT_EQ(signal.lines()[0].y, drawn(r.fit_normalized));
    EXPECT_EQ(signal.legend_labels(), (QStringList{"background-subtracted data", "fit"}));
    EXPECT_EQ(signal.title(), QStringLiteral("Signal and fit"));
    EXPECT_EQ(signal.y_label(), QStringLiteral("normalized signal"));

    const Graph& raw = figure.graph(1);
    ASSERT_EQ(raw.point_collections().size(), 1u);
    // The raw-count points get the same floor, here at the fourth drawn point.
    EXPECT_EQ(raw.point_collections()[0].positions[3][1], 1e-12);
    EXPECT_EQ(raw.legend_labels(), (QStringList{"raw counts", "fit + background"}));
    EXPECT_EQ(raw.title(), QStringLiteral("Raw observation model"));
    EXPECT_EQ(raw.y_label(), QStringLiteral("normalized raw observation"));
    for (int g : {0, 1}) {
        EXPECT_EQ(figure.graph(g).x_scale(), Scale::linear);  // decays are read on linear time
        EXPECT_EQ(figure.graph(g).y_scale(), Scale::log);
        EXPECT_EQ(figure.graph(g).legend_font_size(), std::optional<double>(8.0));
    }

    const Graph& lifetimes = figure.graph(2);
    ASSERT_EQ(lifetimes.lines().size(), 1u);
    // The lifetime line runs in ascending lifetime, with each amplitude kept paired with its
    // lifetime.
    EXPECT_EQ(lifetimes.lines()[0].x, (std::vector<double>{0.1, 1.0, 10.0}));
    EXPECT_EQ(lifetimes.lines()[0].y, (std::vector<double>{0.3, 0.5, 0.2}));
    EXPECT_EQ(lifetimes.lines()[0].style.marker, Marker::circle);
    ASSERT_EQ(lifetimes.reference_lines().size(), 1u);
    EXPECT_FALSE(lifetimes.reference_lines()[0].horizontal);
    EXPECT_EQ(lifetimes.reference_lines()[0].position, 1.896);
    EXPECT_TRUE(lifetimes.reference_lines()[0].style.dashed);
    EXPECT_EQ(lifetimes.legend_labels(), (QStringList{"rise = 1.896 ns"}));
    EXPECT_EQ(lifetimes.x_scale(), Scale::log);
    EXPECT_EQ(lifetimes.y_scale(), Scale::linear);
    EXPECT_EQ(lifetimes.x_label(), QStringLiteral("lifetime τ (ns)"));

    EXPECT_EQ(figure.graph(3).title(), QStringLiteral("Statistical residuals - WLS χ²/bin = 0.9877"));
    for (int g = 0; g < 4; ++g) EXPECT_EQ(figure.graph(g).grid_opacity(), std::optional<double>(0.25));
    // The figure title joins the decay file name, λ and the IRF offset in bins.
    EXPECT_EQ(figure.title(), QStringLiteral("decay.phd · λ=0.123 · offset=-3.024 bins"));

    // Without a rise time, a redraw removes the earlier reference line and its legend entry.
    r.tau_rise_used.reset();
    draw_fit_figure(figure, r, RESIDUAL_STATISTICAL);
    EXPECT_TRUE(figure.graph(2).reference_lines().empty());
    EXPECT_TRUE(figure.graph(2).legend_labels().isEmpty());
}

TEST(ResultPlots, LegendMovesAwayFromTheData) {
    test::qt_application();
    Figure figure(10.0, 7.0, 2, 2);
    backend::FitResult r = small_result();
    // A curve high across most of the (linear) time axis, falling only near its
    // end, fills both top corners.
    const std::size_t n = 400;
    r.time_ns.resize(n);
    r.data_normalized.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        r.time_ns[i] = 0.25 * static_cast<double>(i);
        // data = max(1e-3, 1 − (t/100)^8) over t from 0 to 99.75 ns. At t = 50 it is about 0.996,
        // and at t = 90 about 0.57 (0.9^8 ≈ 0.43). It only drops to about 0.02 at the last sample,
        // so both top corners are covered.
        r.data_normalized[i] = std::max(1e-3, 1.0 - std::pow(r.time_ns[i] / 100.0, 8.0));
    }
    // Every drawn series copies the same curve, so none of them leaves a top corner free.
    for (auto* v : {&r.fit_normalized, &r.raw_counts_normalized, &r.fit_raw_mean_normalized, &r.normalized_residuals,
                    &r.residuals_counts, &r.pearson_residuals, &r.weighted_residuals})
        *v = r.data_normalized;
    draw_fit_figure(figure, r, RESIDUAL_STATISTICAL);
    const auto alignment = [&](int g) { return figure.graph(g).axis_rect()->insetLayout()->insetAlignment(0); };
    EXPECT_EQ(alignment(0), Qt::AlignBottom | Qt::AlignLeft);
    EXPECT_EQ(alignment(1), Qt::AlignBottom | Qt::AlignLeft);

    // With a short time axis the legend returns to the top-right corner, so the placement is
    // worked out again on each draw.
    r.time_ns = {0.0, 0.128};  // nothing in the way: the usual top-right corner
    draw_fit_figure(figure, r, RESIDUAL_STATISTICAL);
    EXPECT_EQ(alignment(0), Qt::AlignTop | Qt::AlignRight);
}

TEST(ResultPlots, DiagnosticsShowHistoriesOrNotes) {
    test::qt_application();
    Figure figure(10.0, 5.0, 1, 3);

    // small_result has no L-curve, offset history or rise history, so each graph shows a note
    // instead of data.
    backend::FitResult manual = small_result();
    draw_diagnostics_figure(figure, manual);
    EXPECT_EQ(figure.graph(0).title(), QStringLiteral("Regularization"));
    ASSERT_EQ(figure.graph(0).texts().size(), 1u);
    EXPECT_EQ(figure.graph(0).texts()[0].text, QStringLiteral("Manual λ\n(no L-curve)"));
    EXPECT_EQ(figure.graph(1).title(), QStringLiteral("Offset"));
    ASSERT_EQ(figure.graph(1).texts().size(), 1u);
    EXPECT_EQ(figure.graph(1).texts()[0].text, QStringLiteral("Manual offset"));
    EXPECT_EQ(figure.graph(2).title(), QStringLiteral("Rise time"));
    EXPECT_EQ(figure.graph(2).texts()[0].text, QStringLiteral("No rise time"));
    // A rise time without a rise history changes only the third note, to the manual variant.
    manual.tau_rise_used = 1.5;
    draw_diagnostics_figure(figure, manual);
    EXPECT_EQ(figure.graph(2).texts()[0].text, QStringLiteral("Manual rise time"));

    backend::FitResult searched = small_result();
    // Index 1 of the L-curve selects the second entry of each array. That gives the star at (2, 3)
    // and the legend λ = 0.1, while the line plots the second and third arrays.
    searched.lcurve_data = backend::FitLCurve{{0.01, 0.1, 1.0}, {1.0, 2.0, 4.0}, {8.0, 3.0, 1.0}, 1};
    // Three offset evaluations appear as markers only. The reference line marks the result's
    // offset of −3.024 bins, which also appears in the figure title.
    searched.offset_cache = {{-4.0, 2.0}, {-3.024, 1.5}, {-2.0, 2.5}};
    searched.rise_cache = {{0.5, 3.0}, {1.5, 1.0}};
    searched.tau_rise_used = 1.5;
    draw_diagnostics_figure(figure, searched);

    const Graph& lcurve = figure.graph(0);
    EXPECT_EQ(lcurve.title(), QStringLiteral("L-curve"));
    ASSERT_EQ(lcurve.lines().size(), 1u);
    EXPECT_EQ(lcurve.lines()[0].x, (std::vector<double>{1.0, 2.0, 4.0}));
    EXPECT_EQ(lcurve.lines()[0].y, (std::vector<double>{8.0, 3.0, 1.0}));
    ASSERT_EQ(lcurve.point_collections().size(), 1u);
    EXPECT_EQ(lcurve.point_collections()[0].style.marker, Marker::star);
    EXPECT_EQ(lcurve.point_collections()[0].positions[0], (std::array<double, 2>{2.0, 3.0}));
    EXPECT_EQ(lcurve.legend_labels(), (QStringList{"λ = 0.1"}));
    EXPECT_EQ(lcurve.x_scale(), Scale::log);
    EXPECT_EQ(lcurve.y_scale(), Scale::log);

    const Graph& offset = figure.graph(1);
    EXPECT_EQ(offset.title(), QStringLiteral("Offset evaluations/history"));
    EXPECT_EQ(offset.point_collections()[0].positions.size(), 3u);
    EXPECT_TRUE(offset.lines().empty());  // markers only
    ASSERT_EQ(offset.reference_lines().size(), 1u);
    EXPECT_EQ(offset.reference_lines()[0].position, -3.024);
    EXPECT_EQ(offset.x_scale(), Scale::linear);

    const Graph& rise = figure.graph(2);
    EXPECT_EQ(rise.title(), QStringLiteral("Rise-time evaluations/history"));
    EXPECT_EQ(rise.x_label(), QStringLiteral("rise time (ns)"));
    EXPECT_EQ(rise.x_scale(), Scale::log);
    ASSERT_EQ(rise.reference_lines().size(), 1u);
    EXPECT_EQ(rise.reference_lines()[0].position, 1.5);
    for (int g = 0; g < 3; ++g) EXPECT_EQ(figure.graph(g).grid_opacity(), std::optional<double>(0.25));
}

// --- In the window ----------------------------------------------------------

TEST(ResultViews, SummaryTableHoldsTheSharedRowsForEachMethod) {
    // One view is reused for all three methods, so each show_result must rebuild the summary table
    // from scratch.
    test::qt_application();
    ResultsView view(Dialogs::interactive(), nullptr, [](const QString&) {});
    QTableWidget* table = view.summary_table();
    for (const char* method : {"poisson_wls", "unweighted_nnls", "poisson_mle"}) {
        SCOPED_TRACE(method);
        const backend::FitResult r = small_result(method);
        view.show_result(r, nullptr, {});
        // The shared rows in their order, a quantity the method repeats shown
        // once: poisson_mle's primary statistic is the deviance, whose two
        // diagnostic rows would otherwise come twice.
        std::vector<backend::SummaryRow> rows;
        // Keeps the first row of each quantity in backend order, dropping later repeats, so the
        // expected list matches what the table shows.
        for (const backend::SummaryRow& row : backend::summary_rows(r))
            if (std::none_of(rows.begin(), rows.end(), [&](const auto& k) { return k.quantity == row.quantity; }))
                rows.push_back(row);
        const bool mle = std::string(method) == "poisson_mle";
        // poisson_mle ends with two rows fewer because its deviance rows repeat diagnostic rows
        // that are already listed.
        ASSERT_EQ(rows.size(), mle ? 17u : 19u);  // then the three regions' deviances
        ASSERT_EQ(table->rowCount(), static_cast<int>(rows.size()));
        QStringList quantities;
        for (int i = 0; i < table->rowCount(); ++i) {
            EXPECT_EQ(table->item(i, 0)->text().toStdString(), rows[i].quantity);
            EXPECT_EQ(table->item(i, 1)->text().toStdString(), rows[i].value);
            quantities << table->item(i, 0)->text();
        }
        // removeDuplicates returns how many entries it removed, so 0 means every quantity name is
        // unique.
        EXPECT_EQ(quantities.removeDuplicates(), 0);
        // The value and its "/ bin", then one per region of the window.
        EXPECT_EQ(quantities.filter(QStringLiteral("Poisson deviance")).size(), 5);
        // cell takes 1-based row numbers, so row 8 is table row index 7.
        const auto cell = [&](int row, int column) { return table->item(row - 1, column)->text(); };
        EXPECT_EQ(cell(8, 0), QStringLiteral("IRF offset"));
        // The time in parentheses equals the offset times the bin width: −3.024 × 0.128 =
        // −0.387072 ns.
        EXPECT_EQ(cell(8, 1), QStringLiteral("-3.024 bins  (-0.387072 ns)"));
    }
    // poisson_mle is the last method shown, so its name fills the first value cell.
    EXPECT_EQ(table->item(0, 1)->text(), QStringLiteral("Poisson MLE / MLS (poisson_mle)"));
}

// The signal, raw-count and residual graphs share one time axis: switching
// its scale on any of them switches all three, and never the lifetime axis.
TEST(ResultViews, TimeAxesOfTheFitGraphsSwitchTogether) {
    test::WindowHarness harness;
    auto window = harness.make_window();
    window->show_result(small_result());
    const auto x_scales = [&] {
        std::vector<Scale> scales;
        for (int g = 0; g < window->results->fit_figure().graph_count(); ++g) scales.push_back(window->results->fit_graph(g).x_scale());
        return scales;
    };
    // At the start the three time graphs (0, 1, 3) are linear and the lifetime graph (2) is log.
    ASSERT_EQ(x_scales(), (std::vector<Scale>{Scale::linear, Scale::linear, Scale::log, Scale::linear}));
    // Each step toggles the selected graph's x scale. Graph 0 or graph 3 flips all three time
    // graphs together, while graph 2 flips only the lifetime axis.
    for (const auto& [selected, expected] :
         {std::pair{0, std::vector<Scale>{Scale::log, Scale::log, Scale::log, Scale::log}},
          std::pair{3, std::vector<Scale>{Scale::linear, Scale::linear, Scale::log, Scale::linear}},
          std::pair{2, std::vector<Scale>{Scale::linear, Scale::linear, Scale::linear, Scale::linear}},
          std::pair{1, std::vector<Scale>{Scale::log, Scale::log, Scale::linear, Scale::log}}}) {
        SCOPED_TRACE(selected);
        window->results->fit_panel()->axis_selector->setCurrentIndex(selected);
        window->results->fit_panel()->x_scale_button->click();
        EXPECT_EQ(x_scales(), expected);
    }
    // A redraw of the residuals (another display) keeps the shared scale.
    window->results->residual_display()->setCurrentIndex(window->results->residual_display()->findData(QStringLiteral("counts")));
    // Graph 3 keeps the log time axis that the last step of the loop gave it.
    EXPECT_EQ(window->results->fit_graph(3).x_scale(), Scale::log);
}

TEST(ResultViews, ResidualDisplayChangeRedrawsOnlyWithAResult) {
    test::WindowHarness harness;
    auto window = harness.make_window();
    // Index 2 is chosen before any fit, and the residual graph stays empty.
    window->results->residual_display()->setCurrentIndex(2);  // before any fit: nothing is drawn
    EXPECT_TRUE(window->results->fit_graph(3).lines().empty());

    window->show_result(small_result("unweighted_nnls"));
    // show_result sets the display to normalized for unweighted_nnls and switches the tabs to
    // index 1.
    EXPECT_EQ(window->results->residual_display()->currentData().toString(), QStringLiteral("normalized"));
    EXPECT_EQ(window->results->fit_graph(3).title(), QStringLiteral("Normalized residuals - RMS = 0.3"));
    EXPECT_EQ(window->tabs->currentIndex(), 1);

    window->results->fit_panel()->axis_selector->setCurrentIndex(3);
    window->results->fit_panel()->y_scale_button->click();
    EXPECT_EQ(window->results->fit_panel()->y_scale_button->text(), QStringLiteral("Y axis: log"));
    // Counts residuals have no positive values, so the log y chosen above falls back to linear.
    // The button text follows the change, and the x axis stays linear.
    window->results->residual_display()->setCurrentIndex(window->results->residual_display()->findData(QStringLiteral("counts")));
    EXPECT_EQ(window->results->fit_graph(3).title(), QStringLiteral("Absolute residuals - RMSE = 2 counts"));
    EXPECT_EQ(window->results->fit_panel()->y_scale_button->text(), QStringLiteral("Y axis: linear"));
    EXPECT_EQ(window->results->fit_panel()->x_scale_button->text(), QStringLiteral("X axis: linear"));
    // For unweighted_nnls, the statistical view is titled as a post-fit Poisson diagnostic.
    window->results->residual_display()->setCurrentIndex(window->results->residual_display()->findData(QStringLiteral("statistical")));
    EXPECT_EQ(window->results->fit_graph(3).title(),
              QStringLiteral("Statistical residuals - post-fit Poisson diagnostic χ²/bin = 0.9877"));
}

}  // namespace
}  // namespace velorin::gui
