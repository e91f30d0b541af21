// SPDX-License-Identifier: MIT
#include "gui/dialogs.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QMessageBox>

namespace velorin::gui {

// Each hook calls a static Qt dialog, and Qt's file choosers return an empty string on cancel.
Dialogs Dialogs::interactive() {
    Dialogs d;
    d.open_file = [](QWidget* parent, const QString& caption, const QString& start, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, caption, start, filter);
    };
    d.save_file = [](QWidget* parent, const QString& caption, const QString& start, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, caption, start, filter);
    };
    d.folder = [](QWidget* parent, const QString& caption, const QString& start) {
        return QFileDialog::getExistingDirectory(parent, caption, start);
    };
    d.information = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::information(parent, title, text);
    };
    d.warning = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::warning(parent, title, text);
    };
    d.critical = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::critical(parent, title, text);
    };
    d.question = [](QWidget* parent, const QString& title, const QString& text) {
        // Any answer other than Yes counts as false, closing the box included.
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    d.confirm = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
        box.setDefaultButton(QMessageBox::No);
        // The box is the checkbox's parent and deletes it, so it is read before `box` leaves
        // scope.
        auto* again = new QCheckBox(QStringLiteral("Don't ask again"), &box);
        box.setCheckBox(again);
        const bool yes = box.exec() == QMessageBox::Yes;
        // A tick given together with No is dropped, so dont_ask_again is true only when yes is.
        return Confirmation{yes, yes && again->isChecked()};
    };
    return d;
}

}  // namespace velorin::gui
