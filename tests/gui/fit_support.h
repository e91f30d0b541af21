// SPDX-License-Identifier: MIT
// Running real fits in a test window: a short simulated decay and IRF written
// as PHD files, small settings that fit in a fraction of a second, and a wait
// that runs the event loop until the fit's thread is over.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QSpinBox>
#include <QThread>

#include "gui/window_support.h"
#include "support/small_fit.h"

namespace velorin::test {

// Loads `decay` (and `irf` unless empty) through the window's own load path.
inline void load_inputs(gui::FitMainWindow& window, WindowHarness& harness, const std::vector<double>& decay,
                        const std::vector<double>& irf, const std::string& decay_name = "decay.phd") {
    harness.next_files.push_back(harness.phd(decay_name, {decay, 0.128}));
    window._load_decay();
    window.wait_for_loads();
    if (!irf.empty()) {
        harness.next_files.push_back(harness.phd("irf.phd", {irf, 0.128}));
        window._load_irf();
        window.wait_for_loads();
    }
}

// The window's fields set to small_fit_config(method).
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

// While alive, every fit the window starts waits on its worker's thread, after
// the banner, before the fit itself begins.
class FitHold {
public:
    explicit FitHold(gui::FitMainWindow& window) : window_(window), gate_(std::make_shared<std::mutex>()) {
        gate_->lock();
        window_._on_fit_start = [gate = gate_] { const std::lock_guard<std::mutex> pass(*gate); };
    }
    ~FitHold() {
        window_._on_fit_start = nullptr;
        gate_->unlock();
    }
    FitHold(const FitHold&) = delete;
    FitHold& operator=(const FitHold&) = delete;

private:
    gui::FitMainWindow& window_;
    std::shared_ptr<std::mutex> gate_;
};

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
