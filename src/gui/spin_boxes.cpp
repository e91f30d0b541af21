// SPDX-License-Identifier: MIT
#include "gui/spin_boxes.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QLineEdit>
#include <QLocale>
#include <QObject>
#include <QPainter>
#include <QPolygonF>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QWheelEvent>

namespace velorin::gui {

namespace {

// Lets the wheel through to the parents of a widget without the focus.
class WheelGuard : public QObject {
public:
    using QObject::QObject;
    // Only wheel events over a widget without the focus are taken; returning true keeps the
    // watched widget from handling them, and every other event passes untouched.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || widget->hasFocus()) return false;
        event->ignore();  // ignored, so Qt hands it to the parent (the scroll area)
        return true;
    }
};

// Two small triangles in the step buttons, greyed where no step is possible.
void paint_step_arrows(QWidget* box, const QStyleOptionSpinBox& option, QAbstractSpinBox::StepEnabled steps) {
    QPainter painter(box);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const bool enabled = box->isEnabled();
    for (const bool up : {true, false}) {
        const QRect button = box->style()->subControlRect(QStyle::CC_SpinBox, &option,
                                                          up ? QStyle::SC_SpinBoxUp : QStyle::SC_SpinBoxDown, box);
        // Styles that report no step buttons, or buttons under 4 pixels high, get no arrow.
        if (!button.isValid() || button.height() < 4) continue;
        // An arrow is dark only when the box is enabled and Qt reports a step in that direction as
        // possible; at the maximum the up arrow greys.
        const bool live = enabled && (steps & (up ? QAbstractSpinBox::StepUpEnabled : QAbstractSpinBox::StepDownEnabled));
        painter.setBrush(live ? QColor(0x4b, 0x59, 0x66) : QColor(0xb7, 0xbe, 0xc4));
        const QPointF c = QRectF(button).center();
        // The triangle is at most 8 px wide and 3 px high, shrunk to a third of a small button: a
        // 9x6 button gives half 3 and rise 2.
        const double half = std::min(4.0, button.width() / 3.0);
        const double rise = std::min(3.0, button.height() / 3.0);
        QPolygonF triangle;
        // The apex sits one extra pixel past the centre line, pointing up for the up button and
        // down for the down button.
        if (up)
            triangle << QPointF(c.x() - half, c.y() + rise / 2) << QPointF(c.x() + half, c.y() + rise / 2)
                     << QPointF(c.x(), c.y() - rise / 2 - 1);
        else
            triangle << QPointF(c.x() - half, c.y() - rise / 2) << QPointF(c.x() + half, c.y() - rise / 2)
                     << QPointF(c.x(), c.y() + rise / 2 + 1);
        painter.drawPolygon(triangle);
    }
}

}  // namespace

QString tidy_number(double value, int decimals) {
    // Infinities and NaN have no fixed-point form to shorten, so they are written as
    // QString::number gives them.
    if (!std::isfinite(value)) return QString::number(value);
    // The tolerance scales with the value; for zero it is zero, and only text that parses back
    // exactly is accepted.
    const double tolerance = SHOWN_RELATIVE_TOLERANCE * std::abs(value);
    // Negative decimals act as 0 and counts above 17 are capped, which bounds both the loop and
    // the fallback format.
    decimals = std::clamp(decimals, 0, 17);
    // Fewer decimals are tried first. For 0.128000006 the tolerance is about 1.28e-8: "0", "0.1"
    // and "0.13" miss, and "0.128" (off by 6e-9) is returned.
    for (int d = 0; d < decimals; ++d) {
        const QString text = QString::number(value, 'f', d);
        if (std::abs(text.toDouble() - value) <= tolerance) return text;
    }
    // No shorter text came close enough, so the full count is used and trailing zeros are cut:
    // 0.1000004 with 3 decimals gives "0.100", then "0.1".
    QString text = QString::number(value, 'f', decimals);
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0'))) text.chop(1);
        if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    }
    // A small negative value can round to all zeros: -0.0001 with 2 decimals gives "-0.00",
    // trimmed to "-0", shown as "0".
    if (text == QLatin1String("-0")) text = QStringLiteral("0");
    return text;
}

NumberSpinBox::NumberSpinBox(QWidget* parent) : QDoubleSpinBox(parent) {
    setLocale(QLocale::c());  // full stop as decimal point whatever the user's locale
    // StrongFocus gives the focus on tab and click but not on the wheel, so turning the wheel
    // cannot give the box the focus that wheelEvent checks for.
    setFocusPolicy(Qt::StrongFocus);
}

QString NumberSpinBox::textFromValue(double value) const { return tidy_number(value, decimals()); }

double NumberSpinBox::valueFromText(const QString& text) const {
    QString number = text.trimmed();
    // The prefix and suffix are compared trimmed because the text handed in may have lost their
    // outer spaces.
    if (!prefix().isEmpty() && number.startsWith(prefix().trimmed())) number.remove(0, prefix().trimmed().size());
    if (!suffix().isEmpty() && number.endsWith(suffix().trimmed())) number.chop(suffix().trimmed().size());
    number = number.trimmed();
    // Without this check, a value of 0.128000006 shown as "0.128" would be replaced by 0.128 on
    // focus-out.
    if (number == textFromValue(value())) return value();
    bool ok = false;
    const double parsed = QLocale::c().toDouble(number, &ok);
    // Text that does not parse keeps the current value instead of turning it into 0.
    return ok ? parsed : value();
}

void NumberSpinBox::wheelEvent(QWheelEvent* event) {
    // The ignored event goes on to the parent, so the panel scrolls instead of the box changing.
    if (!hasFocus()) {
        event->ignore();
        return;
    }
    QDoubleSpinBox::wheelEvent(event);
}

void NumberSpinBox::paintEvent(QPaintEvent* event) {
    // The stock box paints first, and the arrows are drawn on top of it.
    QDoubleSpinBox::paintEvent(event);
    QStyleOptionSpinBox option;
    initStyleOption(&option);
    paint_step_arrows(this, option, stepEnabled());
}

// Same as NumberSpinBox::paintEvent, for the integer box.
void IntegerSpinBox::paintEvent(QPaintEvent* event) {
    QSpinBox::paintEvent(event);
    QStyleOptionSpinBox option;
    initStyleOption(&option);
    paint_step_arrows(this, option, stepEnabled());
}

IntegerSpinBox::IntegerSpinBox(QWidget* parent) : QSpinBox(parent) { setFocusPolicy(Qt::StrongFocus); }

void IntegerSpinBox::wheelEvent(QWheelEvent* event) {
    if (!hasFocus()) {
        event->ignore();
        return;
    }
    QSpinBox::wheelEvent(event);
}

void take_wheel_only_with_focus(QWidget* widget) {
    widget->setFocusPolicy(Qt::StrongFocus);
    // The guard is parented to the widget, so it is destroyed with it; each call installs one more
    // guard.
    widget->installEventFilter(new WheelGuard(widget));
}

}  // namespace velorin::gui
