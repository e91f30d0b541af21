// SPDX-License-Identifier: MIT
// Every modal dialog the window opens goes through one of these hooks, so tests
// and the self-test can answer them without a user (a modal box would block).
#pragma once

#include <functional>

#include <QString>

class QWidget;

namespace velorin::gui {

struct Dialogs {
    // File choosers return the chosen path, or an empty text when cancelled.
    using FileChooser = std::function<QString(QWidget* parent, const QString& caption, const QString& start,
                                              const QString& filter)>;
    using FolderChooser = std::function<QString(QWidget* parent, const QString& caption, const QString& start)>;
    using Box = std::function<void(QWidget* parent, const QString& title, const QString& text)>;
    // Returns true only when the user answers Yes (No is the default button).
    using Question = std::function<bool(QWidget* parent, const QString& title, const QString& text)>;

    FileChooser open_file;
    FileChooser save_file;
    FolderChooser folder;
    Box information;
    Box warning;
    Box critical;
    Question question;

    // The real Qt dialogs and message boxes.
    static Dialogs interactive();
};

}  // namespace velorin::gui
