// SPDX-License-Identifier: MIT
// The settings panel's number boxes. Two things the stock boxes get wrong in a
// scrolling panel of settings:
//  - a wheel turned over a box changes it while the user only meant to scroll
//    the panel: these boxes take the wheel only when they have the focus;
//  - a value set from a file shows its binary noise ("0.128000006" for a
//    float32 bin width): these boxes show the shortest text that stands for
//    the value to seven significant digits ("0.128"), while the value itself
//    stays as set, and re-reading that text on focus-out leaves it unchanged.
// They also draw their own step arrows: a style sheet that gives the boxes a
// border leaves the platform's arrows out.
#pragma once

#include <QDoubleSpinBox>
#include <QSpinBox>

class QWidget;

namespace velorin::gui {

// Relative difference below which two numbers count as the same shown value:
// about twice the float32 rounding, so a bin width stored as float32 shows as
// the decimal it was written from.
inline constexpr double SHOWN_RELATIVE_TOLERANCE = 1e-7;

// The shortest fixed-point text of `value` with at most `decimals` decimals
// whose number lies within SHOWN_RELATIVE_TOLERANCE of `value` (never an
// exponent, no trailing zeros, full stop as decimal point): 0.128000006 →
// "0.128", 8330 → "8330", 1e-4 → "0.0001".
QString tidy_number(double value, int decimals);

class NumberSpinBox : public QDoubleSpinBox {
    Q_OBJECT
public:
    explicit NumberSpinBox(QWidget* parent = nullptr);

    QString textFromValue(double value) const override;
    // The shown text of the current value gives the current value back, so a
    // focus change never replaces a full-precision value by its display.
    double valueFromText(const QString& text) const override;

protected:
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

class IntegerSpinBox : public QSpinBox {
    Q_OBJECT
public:
    explicit IntegerSpinBox(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// Makes the wheel pass over `widget` (a combo box, say) to its parents unless
// it has the focus, and stops the wheel from giving it the focus.
void take_wheel_only_with_focus(QWidget* widget);

}  // namespace velorin::gui
