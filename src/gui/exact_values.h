// SPDX-License-Identifier: MIT
// A double box shows its value rounded to its decimals, but a value the program
// sets from a file or a preset (a float32 bin width of 0.016000000759… ns, the
// record's end) must reach the fit at full precision, or a bin index computed
// from it can come out one short. The box keeps such a value beside its display
// until the user changes what it shows.
#pragma once

class QDoubleSpinBox;

namespace velorin::gui {

// Sets `box` to `value` and keeps `value` at full precision for exact_value.
// A value outside the box's range is clamped by the box and not kept.
void set_exact_value(QDoubleSpinBox* box, double value);

// The value last set by set_exact_value while the box still shows it (also
// inside the box's own value-changed signal); otherwise the box's value.
double exact_value(const QDoubleSpinBox* box);

}  // namespace velorin::gui
