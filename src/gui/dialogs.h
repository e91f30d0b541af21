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

    // A question with a "Don't ask again" box: whether Yes was answered, and
    // whether the box was ticked.
    struct Confirmation {
        bool yes = false;
        bool dont_ask_again = false;
    };
    using ConfirmQuestion = std::function<Confirmation(QWidget* parent, const QString& title, const QString& text)>;

    FileChooser open_file;
    FileChooser save_file;
    FolderChooser folder;
    Box information;
    Box warning;
    Box critical;
    Question question;
    ConfirmQuestion confirm;  // may be empty: then the answer is Yes, asked of nobody

    // The real Qt dialogs and message boxes.
    static Dialogs interactive();
};

}  // namespace velorin::gui
