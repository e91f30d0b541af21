// SPDX-License-Identifier: MIT
// Alt+letter access to the menus and buttons. Within one group (the items of
// one menu, or the buttons of one window with its menu bar titles) each letter
// may open one thing only: two buttons on Alt+S leave the keyboard user
// cycling between them instead of pressing one.
#pragma once

#include <vector>

#include <QChar>
#include <QList>
#include <QString>
#include <QStringList>

class QAbstractButton;
class QAction;

namespace velorin::gui {

// The mnemonic letter of a label (the letter after a single "&"; "&&" is a
// literal ampersand), lower case; a null QChar when it has none.
QChar mnemonic_of(const QString& label);

// The labels with a mnemonic each, in order: a label that has one keeps it;
// the others take, of the letters not yet used in the group nor in `reserved`
// (lower case), the first letter of one of their words, else any letter of
// theirs, else nothing. Labels with one keep their letters reserved for all.
QStringList with_mnemonics(const QStringList& labels, const QString& reserved = {});

// with_mnemonics applied to the texts of a menu's actions (separators and
// sub-menus included: a sub-menu's title is its action's text).
void assign_mnemonics(const QList<QAction*>& actions, const QString& reserved = {});
// The same for buttons.
void assign_mnemonics(const std::vector<QAbstractButton*>& buttons, const QString& reserved = {});

}  // namespace velorin::gui
