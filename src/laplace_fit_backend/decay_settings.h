// SPDX-License-Identifier: MIT
// The settings a loaded decay brings with it, and the stop-bin rule that turns
// a record stop time into a bin index. The window and the command line both
// adopt a decay through this one rule, so that they fit the same bins.
#pragma once

#include <cstdint>
#include <optional>

#include "laplace_fit_backend/fit_config.h"
#include "histogram_file_io/loaded_curve.h"

namespace velorin::backend {

// Exclusive raw stop bin of a fit window ending at `maxtime_ns` with bins of
// `dt_ns`: maxtime / dt truncated toward zero (8330.0 / 0.128 gives 65078).
// Absent when either value is not finite, dt ≤ 0, or the quotient lies beyond
// the signed 64-bit range. Callers pass the full-precision values they fit
// with: a bin width read as float32 (0.016000000759… ns) divides its own
// record length back to the exact bin count, a rounded display value need not.
std::optional<std::int64_t> stop_bin(double maxtime_ns, double dt_ns);

// The record's end in ns, bins × bin width; absent when the decay has no bin width.
std::optional<double> record_stop_ns(const histogram_file_io::LoadedCurve& decay);

// Fields a caller keeps as they are (the command line's explicitly given ones).
struct KeptDecaySettings {
    bool dt = false;
    bool maxtime = false;
    bool start_data = false;
    bool excitation_period_ns = false;
};

// What adopt_decay_settings changed, for the caller's log.
struct DecayAdoption {
    std::optional<double> previous_dt;  // dt before it was set to the decay's bin width (absent: dt untouched)
    bool maxtime_lowered = false;       // maxtime was above the record's end and now equals it
    bool start_data_lowered = false;    // start_data was at or beyond the last bin and now is max(0, bins − 1)
    std::optional<double> record_stop;  // record_stop_ns(decay)
    // excitation_period_ns before it was set to the file's sync period (absent: untouched).
    std::optional<double> previous_excitation_period_ns;
};

// Adopts a decay's settings into `config`, except the fields in `kept`:
// - with a bin width: dt ← the bin width, and maxtime ← bins × bin width when
//   maxtime is greater (maxtime is only ever lowered here);
// - without a bin width, dt and maxtime stay as they are;
// - start_data at or beyond the bin count becomes max(0, bins − 1);
// - with a sync period stated by the file and the excitation period already on
//   (> 0): excitation_period_ns ← that period. A period that is off stays off:
//   only the user or the settings suggestion turns it on.
// Values are taken at full precision, never rounded. Does not throw.
DecayAdoption adopt_decay_settings(FitConfig& config, const histogram_file_io::LoadedCurve& decay, KeptDecaySettings kept = {});

}  // namespace velorin::backend
