// SPDX-License-Identifier: MIT
#include "gui/stale_note.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace velorin::gui {

StaleNote::StaleNote(QWidget* target) : QWidget(target), target_(target) {
    // The cover takes no mouse input, so clicks and drags reach the target beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("staleNote"));
    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("staleNoteText"));
    label_->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    // The label is centred at the top, and the stretch below keeps it there however tall the
    // target is.
    layout->addWidget(label_, 0, Qt::AlignHCenter | Qt::AlignTop);
    layout->addStretch();
    // Watching the target lets the cover refit itself when the target is resized or shown.
    target_->installEventFilter(this);
    setGeometry(target_->rect());
    hide();
}

void StaleNote::set_note(const QString& note) {
    label_->setText(note);
    if (note.isEmpty()) {
        hide();
        return;
    }
    // The geometry is refreshed before showing, and raise() puts the cover above any sibling added
    // after it.
    setGeometry(target_->rect());
    show();
    raise();
}

// Returns an empty string while the cover is hidden, matching covering(), even if the label still
// holds text.
QString StaleNote::note() const { return isHidden() ? QString() : label_->text(); }

bool StaleNote::eventFilter(QObject* watched, QEvent* event) {
    if (watched == target_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        setGeometry(target_->rect());
        raise();
    }
    // The filter never consumes the target's events; it only follows them.
    return QWidget::eventFilter(watched, event);
}

void StaleNote::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The fill's alpha of 165 out of 255 greys the view while leaving it readable.
    painter.fillRect(rect(), QColor(244, 245, 246, 165));
}

}  // namespace velorin::gui
