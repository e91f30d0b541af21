// SPDX-License-Identifier: MIT
// Running real fits in a test window: a short simulated decay and IRF written
// as PHD files, small settings that fit in a fraction of a second, and a wait
// that runs the event loop until the fit's thread is over.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QSpinBox>
#include <QThread>

#include "core/decay_simulation.h"
#include "gui/window_support.h"
#include "laplace_fit_backend/fit_config.h"

namespace velorin::test {

// 512 bins of 0.128 ns, IRF peak at 6.4 ns, lifetimes 1 and 8 ns.
inline const core::SimulatedRecord& small_record() {
    static const core::SimulatedRecord record = [] {
        core::DecaySimulationSettings s;
        s.bins = 512;
        s.irf_position_ns = 6.4;
        s.lifetimes_ns = {1.0, 8.0};
        s.fractions = {0.5, 0.5};
        s.peak_counts = 2000.0;
        s.background = 1.0;
        return core::simulate_decay(s);
    }();
    return record;
}

// Loads `decay` (and `irf` unless empty) through the window's own load path.
inline void load_inputs(gui::FitMainWindow& window, WindowHarness& harness, const std::vector<double>& decay,
                        const std::vector<double>& irf, const std::string& decay_name = "decay.phd") {
    harness.next_files.push_back(harness.phd(decay_name, {decay, 0.128}));
    window._load_decay();
    if (!irf.empty()) {
        harness.next_files.push_back(harness.phd("irf.phd", {irf, 0.128}));
        window._load_irf();
    }
}

// Settings for a quick fit of small_record(): a 502-bin window, 40 rates,
// fixed λ, offset and no rise time.
inline void set_small_settings(gui::FitMainWindow& window, const std::string& method = "poisson_wls") {
    window.start_data->setValue(10);
    window.maxtime->setValue(512 * 0.128);
    window.background_stop_bin->setValue(20);
    window.irf_background_stop_bin->setValue(20);
    window.offset_irf->setValue(0.0);
    window.include_rise_time->setChecked(false);
    window.M->setValue(40);
    window.k_min->setValue(0.01);
    window.k_max->setValue(20.0);
    window.n_lambda_test->setValue(1);
    window.fit_method->setCurrentIndex(window.fit_method->findData(QString::fromStdString(method)));
}

// Runs the event loop until no fit is in progress and its thread is gone.
inline bool wait_for_fit(gui::FitMainWindow& window, int timeout_ms = 120000) {
    QElapsedTimer timer;
    timer.start();
    while (window._busy || !window._thread.isNull()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (timer.elapsed() > timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    QCoreApplication::processEvents();  // deferred deletions and redraws
    return true;
}

}  // namespace velorin::test
