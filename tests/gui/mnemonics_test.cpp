// SPDX-License-Identifier: MIT
#include "gui/mnemonics.h"

#include <map>
#include <set>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <gtest/gtest.h>

#include "gui/populations_table.h"
#include "gui/results_view.h"
#include "gui/window_support.h"

namespace velorin::gui {
namespace {

// Each case runs with_mnemonics on a group of labels and compares the ampersand-marked result.
// Together the cases set the order of preference: a word's first letter, then any free letter,
// always skipping reserved letters and letters already taken. For {"Save", "Set"}, "Save" takes S;
// the only word start of "Set" is S, which is taken, so it falls to e and becomes "S&et". For
// {"ab", "ba", "ab"}, a and b are both used up by the third label, so it stays unmarked.
TEST(Mnemonics, EachLabelOfAGroupGetsItsOwnLetter) {
    // The name only labels the failure trace; reserved holds letters that no label in the group
    // may take, compared without regard to case.
    const struct {
        const char* name;
        QStringList labels;
        QString reserved;
        QStringList expected;
    } cases[] = {
        {"first letters while free", {"Open decay…", "Open IRF…", "Quit"}, {}, {"&Open decay…", "Open &IRF…", "&Quit"}},
        {"a word's start before other letters", {"Save", "Save log"}, {}, {"&Save", "Save &log"}},
        {"any letter when no word start is free", {"Save", "Set"}, {}, {"&Save", "S&et"}},
        {"a given mnemonic is kept and reserved for the labels before it", {"Quit", "&Quit now"}, {},
         {"Q&uit", "&Quit now"}},
        {"reserved letters are avoided, in any case", {"File list"}, QStringLiteral("F"), {"File &list"}},
        {"a literal ampersand is not a mnemonic", {"R && D"}, {}, {"&R && D"}},
        {"nothing free: the label stays as it is", {"ab", "ba", "ab"}, {}, {"&ab", "&ba", "ab"}},
        {"empty labels (separators) stay empty", {"", "Open"}, {}, {"", "&Open"}},
    };
    // SCOPED_TRACE adds the case name to any failure inside this iteration, so a failing row of
    // the table can be identified.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with_mnemonics(c.labels, c.reserved), c.expected);
    }
    // mnemonic_of gives the marked letter in lower case, so "&IRF" reads back as 'i'. A doubled
    // ampersand is a literal character and yields a null QChar.
    EXPECT_EQ(mnemonic_of("Open &IRF…"), QChar('i'));
    EXPECT_TRUE(mnemonic_of("R && D").isNull());
}

// Letters in `labels` that open more than one thing, and labels without one.
void expect_one_letter_each(const QStringList& labels, const QString& group) {
    // seen maps each letter to the first label that used it. When emplace finds the letter already
    // present, fresh is false and at points to the earlier label, so both clashing labels appear
    // in the message. A label with no letter fails at once and is skipped, so it cannot also be
    // reported as a clash.
    std::map<QChar, QString> seen;
    for (const QString& label : labels) {
        const QChar letter = mnemonic_of(label);
        EXPECT_FALSE(letter.isNull()) << group.toStdString() << ": " << label.toStdString();
        if (letter.isNull()) continue;
        const auto [at, fresh] = seen.emplace(letter, label);
        EXPECT_TRUE(fresh) << group.toStdString() << ": " << label.toStdString() << " and "
                           << at->second.toStdString();
    }
}

// Every menu item and main button can be reached by Alt+letter, each letter
// opening one thing; no key sequence of the window starts two commands.
TEST(Mnemonics, TheWindowsMenusAndButtonsHaveUniqueLettersAndShortcuts) {
    // The harness builds the full main window, so the check covers the real menus and buttons
    // rather than a hand-made list.
    test::WindowHarness harness;
    auto window = harness.make_window();
    // bar collects the titles of the menu bar. The items of each menu are checked as a group of
    // their own.
    QStringList bar;
    for (QAction* menu : window->menuBar()->actions()) {
        bar << menu->text();
        if (!menu->menu()) continue;
        QStringList items;
        for (QAction* item : menu->menu()->actions())
            if (!item->isSeparator()) items << item->text();
        expect_one_letter_each(items, menu->text());
    }
    // The buttons list starts with the menu-bar titles, so a main button may not reuse the letter
    // of any top-level menu.
    QStringList buttons = bar;
    for (QPushButton* b : {window->load_decay_button, window->load_irf_button, window->use_whole_record_button,
                           window->results->export_npz_button(), window->results->export_traces_button(), window->results->export_figures_button(),
                           window->results->populations_panel()->export_distribution_button,
                           window->results->populations_panel()->export_populations_button, window->clear_log_button,
                           window->save_log_button})
        buttons << b->text();
    expect_one_letter_each(buttons, QStringLiteral("menu bar and buttons"));

    EXPECT_EQ(window->open_irf_action->shortcut(), QKeySequence(QStringLiteral("Ctrl+I")));
    // A multiset keeps duplicates, so a key bound twice shows a count above one. Key sequences are
    // compared in PortableText form. Actions scoped to WidgetWithChildrenShortcut are left out
    // because they fire only while their own widget has focus.
    std::multiset<QString> sequences;
    for (const QAction* action : window->findChildren<QAction*>())
        for (const QKeySequence& key : action->shortcuts())
            if (action->shortcutContext() != Qt::WidgetWithChildrenShortcut)  // a table's own Ctrl+C
                sequences.insert(key.toString(QKeySequence::PortableText));
    for (const QShortcut* shortcut : window->findChildren<QShortcut*>())
        sequences.insert(shortcut->key().toString(QKeySequence::PortableText));
    // Every collected sequence must occur exactly once across all actions and QShortcut objects.
    for (const QString& key : sequences) EXPECT_EQ(sequences.count(key), 1u) << key.toStdString();
    EXPECT_EQ(sequences.count(QStringLiteral("Ctrl+I")), 1u);
}

}  // namespace
}  // namespace velorin::gui
