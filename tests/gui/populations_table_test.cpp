// SPDX-License-Identifier: MIT
#include "gui/populations_table.h"

#include <QApplication>
#include <QClipboard>
#include <QTableWidget>
#include <QAction>

#include <gtest/gtest.h>

#include "common/format.h"
#include "gui/qt_test_app.h"
#include "laplace_fit_backend/populations.h"

namespace velorin::gui {
namespace {

QTableWidget* two_by_three() {
    auto* t = new QTableWidget(3, 2);
    t->setHorizontalHeaderLabels({"Quantity", "Value"});
    const char* cells[3][2] = {{"Fit method", "poisson_wls"}, {"Decay", "a.phu"}, {"Background", "0.06 counts/bin"}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) t->setItem(r, c, new QTableWidgetItem(cells[r][c]));
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::ExtendedSelection);
    return t;
}

// Nothing selected: the whole table; selected rows: only those; always the header first.
TEST(TableCopy, WholeTableOrSelectedRowsWithHeader) {
    test::qt_application();
    std::unique_ptr<QTableWidget> t(two_by_three());
    EXPECT_EQ(table_as_tsv(*t), "Quantity\tValue\nFit method\tpoisson_wls\nDecay\ta.phu\nBackground\t0.06 counts/bin\n");
    t->selectRow(2);
    t->selectionModel()->select(t->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(table_as_tsv(*t), "Quantity\tValue\nFit method\tpoisson_wls\nBackground\t0.06 counts/bin\n");
}

// Ctrl+C (the table's Copy action) puts the text on the clipboard (not just the current cell).
TEST(TableCopy, CtrlCCopiesTheRows) {
    test::qt_application();
    std::unique_ptr<QTableWidget> t(two_by_three());
    enable_tsv_copy(t.get());
    t->selectAll();
    ASSERT_EQ(t->actions().size(), 1);
    EXPECT_EQ(t->actions()[0]->shortcut(), QKeySequence(QKeySequence::Copy));
    t->actions()[0]->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), table_as_tsv(*t));
    EXPECT_EQ(QApplication::clipboard()->text().count('\n'), 4);
}

// Ctrl+C copies the numbers the panel shows rounded as they are: each copied
// lifetime and fraction reads back as the analysis's own double, and the
// non-numeric cells copy as shown.
TEST(TableCopy, PopulationsCopyUnroundedNumbers) {
    test::qt_application();
    backend::FitResult r;
    r.fit_method = "poisson_wls";
    r.tau_ns = {1000.0, 10.0, 0.1 + 0.2, 1e-3};
    r.alpha = {0.0, 1.0 / 3.0, 2.5e-17, 7.0};
    r.photon_fractions = {0.0, 0.6, 0.1, 0.3};
    const backend::PopulationAnalysis analysis = backend::analyse_populations(r);
    ASSERT_EQ(analysis.populations.size(), 2u);

    PopulationsPanel panel(Dialogs{}, [](const QString&) {});
    panel.show_result(r);
    const QStringList lines = table_as_tsv(*panel.table).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    const QStringList header = lines[0].split('\t');
    const int tau = header.indexOf("Lifetime (ns)");
    const int fraction = header.indexOf("Photon fraction");
    const int note = header.indexOf("Note");
    ASSERT_GE(tau, 0);
    ASSERT_GE(fraction, 0);
    for (int p = 0; p < 2; ++p) {
        const QStringList cells = lines[p + 1].split('\t');
        const backend::Population& pop = analysis.populations[static_cast<std::size_t>(p)];
        EXPECT_EQ(cells[0], QString::number(p + 1));
        EXPECT_EQ(cells[tau].toStdString(), repr(pop.tau_geometric_ns));
        EXPECT_EQ(cells[tau].toDouble(), pop.tau_geometric_ns);
        EXPECT_EQ(cells[fraction].toDouble(), pop.photon_fraction);
        EXPECT_EQ(cells[note], pop.at_grid_end ? "end of grid" : "");
        // What the table shows stays rounded.
        EXPECT_EQ(panel.table->item(p, tau)->text().toStdString(), format("{:.4g}", pop.tau_geometric_ns));
    }
}

}  // namespace
}  // namespace velorin::gui
