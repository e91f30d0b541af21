// SPDX-License-Identifier: MIT
#include "gui/mnemonics.h"

#include <QAbstractButton>
#include <QAction>

namespace velorin::gui {

namespace {

// Position of the mnemonic's "&" in `label`, or -1.
int mnemonic_position(const QString& label) {
    // The loop stops one short of the end, so a trailing "&" is never a mnemonic. For "Save &&
    // &Load", the pair at 5 is skipped and 8 is returned.
    for (int i = 0; i + 1 < label.size(); ++i) {
        if (label[i] != QLatin1Char('&')) continue;
        if (label[i + 1] == QLatin1Char('&')) {
            ++i;  // a literal ampersand
            continue;
        }
        return i;
    }
    return -1;
}

// Index in `label` of the first letter not in `used` that starts a word,
// else of any such letter; -1 when none. Literal ampersands are skipped.
int free_letter(const QString& label, const QString& used) {
    int any = -1;
    for (int i = 0; i < label.size(); ++i) {
        // Skipping the character after an ampersand keeps the second "&" of a literal "&&" from
        // being read.
        if (label[i] == QLatin1Char('&')) {
            ++i;
            continue;
        }
        // `used` is kept in lower case, so "S" and "s" count as the same key.
        if (!label[i].isLetterOrNumber() || used.contains(label[i].toLower())) continue;
        // For "Save as" with "s" used, the "a" at 1 is only remembered in `any`, and the "a" at 5
        // starts a word, so 5 is returned: "Save &as".
        const bool word_start = i == 0 || !label[i - 1].isLetterOrNumber();
        if (word_start) return i;
        if (any < 0) any = i;
    }
    return any;
}

}  // namespace

QChar mnemonic_of(const QString& label) {
    const int at = mnemonic_position(label);
    return at < 0 ? QChar() : label[at + 1].toLower();
}

QStringList with_mnemonics(const QStringList& labels, const QString& reserved) {
    // This first pass reserves every existing mnemonic before any new one is chosen, so an earlier
    // label cannot take a later label's own letter.
    QString used = reserved.toLower();
    for (const QString& label : labels)
        if (const QChar letter = mnemonic_of(label); !letter.isNull()) used += letter;
    QStringList out;
    for (const QString& label : labels) {
        // Empty labels, such as the separators passed in by assign_mnemonics, come out unchanged.
        if (!mnemonic_of(label).isNull() || label.isEmpty()) {
            out << label;
            continue;
        }
        const int at = free_letter(label, used);
        // When no free letter is left, the label is kept without a mnemonic.
        if (at < 0) {
            out << label;
            continue;
        }
        used += label[at].toLower();
        out << label.left(at) + QLatin1Char('&') + label.mid(at);
    }
    return out;
}

void assign_mnemonics(const QList<QAction*>& actions, const QString& reserved) {
    QStringList labels;
    // Separators go in as empty strings so that `assigned` stays index-aligned with `actions`;
    // their text is never written back.
    for (const QAction* action : actions) labels << (action->isSeparator() ? QString() : action->text());
    const QStringList assigned = with_mnemonics(labels, reserved);
    for (int i = 0; i < actions.size(); ++i)
        if (!actions[i]->isSeparator()) actions[i]->setText(assigned[i]);
}

void assign_mnemonics(const std::vector<QAbstractButton*>& buttons, const QString& reserved) {
    QStringList labels;
    for (const QAbstractButton* button : buttons) labels << button->text();
    const QStringList assigned = with_mnemonics(labels, reserved);
    for (std::size_t i = 0; i < buttons.size(); ++i) buttons[i]->setText(assigned[static_cast<int>(i)]);
}

}  // namespace velorin::gui
