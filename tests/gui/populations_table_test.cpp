// SPDX-License-Identifier: MIT
#include "gui/populations_table.h"

#include <QApplication>
#include <QClipboard>
#include <QTableWidget>
#include <QAction>

#include <gtest/gtest.h>

#include "gui/qt_test_app.h"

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

}  // namespace
}  // namespace velorin::gui
