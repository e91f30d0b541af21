// SPDX-License-Identifier: MIT
// A translucent cover with a short note over a view that shows an earlier
// result: the content stays readable but greyed, and the note says why it is
// not the current result. Mouse input passes through, so the view can still
// be panned and zoomed.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace velorin::gui {

class StaleNote : public QWidget {
    Q_OBJECT
public:
    // Covers `target` (becomes its child) and follows its size; hidden at first.
    explicit StaleNote(QWidget* target);

    // Shows the cover with `note`; an empty note hides it.
    void set_note(const QString& note);
    QString note() const;
    bool covering() const { return !isHidden(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* target_;
    QLabel* label_;
};

}  // namespace velorin::gui
