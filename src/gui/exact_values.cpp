// SPDX-License-Identifier: MIT
#include "gui/exact_values.h"

#include <QDoubleSpinBox>
#include <QVariant>

namespace velorin::gui {

namespace {

constexpr const char* EXACT = "velorin_exact_value";
constexpr const char* SHOWN = "velorin_exact_shown";  // the box's value that stands for EXACT; invalid while being set

}  // namespace

void set_exact_value(QDoubleSpinBox* box, double value) {
    if (!(value >= box->minimum() && value <= box->maximum())) {
        box->setProperty(EXACT, QVariant());
        box->setProperty(SHOWN, QVariant());
        box->setValue(value);
        return;
    }
    box->setProperty(EXACT, value);
    box->setProperty(SHOWN, QVariant());  // handlers run inside setValue already see the exact value
    box->setValue(value);
    box->setProperty(SHOWN, box->value());
}

double exact_value(const QDoubleSpinBox* box) {
    const QVariant exact = box->property(EXACT);
    if (!exact.isValid()) return box->value();
    const QVariant shown = box->property(SHOWN);
    if (!shown.isValid() || shown.toDouble() == box->value()) return exact.toDouble();
    return box->value();
}

}  // namespace velorin::gui
