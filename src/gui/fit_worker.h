// SPDX-License-Identifier: MIT
// FitWorker: one fit, run on a worker thread. It owns copies of the counts and
// its configuration, so nothing it reads can change under it; the fit's log
// lines are forwarded through `log`, and
// the result crosses back to the GUI thread whole, as the argument of
// `succeeded`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMetaType>
#include <QObject>
#include <QString>

#include "core/low_rank_kernel.h"
#include "core/run_control.h"
#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/fit_config.h"
#include "laplace_fit_backend/fit_result.h"

Q_DECLARE_METATYPE(velorin::backend::FitResult)
Q_DECLARE_METATYPE(velorin::backend::BootstrapResult)

namespace velorin::gui {

// Registers FitResult for queued signals; idempotent, called by FitWorker's constructor.
void register_fit_result_metatype();

class FitWorker : public QObject {
    Q_OBJECT
public:
    // decay: the whole raw decay (counts per bin), copied. irf: the whole raw
    // IRF, copied; absent for the synthetic Gaussian. The paths are recorded
    // in the result only; the curve indices are the curves' 0-based indices
    // within their files.
    FitWorker(std::vector<double> decay, std::optional<std::vector<double>> irf, backend::FitConfig config,
              std::filesystem::path data_path, std::optional<std::filesystem::path> irf_path,
              std::int64_t data_curve_index = 0, std::optional<std::int64_t> irf_curve_index = std::nullopt,
              QObject* parent = nullptr);
    FitWorker(const FitWorker&) = delete;
    FitWorker& operator=(const FitWorker&) = delete;

    const std::vector<double> decay;
    const std::optional<std::vector<double>> irf;
    const backend::FitConfig config;
    const std::filesystem::path data_path;
    const std::optional<std::filesystem::path> irf_path;
    const std::int64_t data_curve_index;
    const std::optional<std::int64_t> irf_curve_index;
    // Requesting it from any thread ends the run at the core's next check,
    // which then emits `cancelled` instead of `failed`. Shared, so whoever
    // cancels never touches the worker object itself.
    const std::shared_ptr<core::CancellationToken> cancellation = std::make_shared<core::CancellationToken>();
    // Set before run() to follow a successful fit with its Poisson bootstrap in
    // the same run (same progress and cancellation). A cancel or a failure of
    // the bootstrap keeps the fit: only the intervals are lost.
    std::optional<backend::BootstrapSettings> bootstrap_settings;
    // The window's kernel cache, so its next run of the same record reuses the
    // kernel; set before run(), optional.
    std::shared_ptr<core::KernelCache> kernel_cache;
    // The image region the decay was summed from, recorded in the result
    // (FitResult::data_region); empty for a whole decay.
    std::string data_region;
    // Called on the worker's thread after the banner, before the fit starts
    // (tests hold a fit there); optional.
    std::function<void()> on_start;

public slots:
    // Runs the fit with its log sink forwarding into `log`: the banner, the
    // core's lines, then "Fit completed in {s} s".
    // Emits the log pieces and progress reports, then succeeded, failed or
    // cancelled, then finished; never throws.
    void run();

signals:
    void log(const QString& text);
    void succeeded(const velorin::backend::FitResult& result);
    // The bootstrap of the result that `succeeded` carries next; emitted just
    // before it, and only when the bootstrap ran to its end.
    void bootstrapped(const velorin::backend::BootstrapResult& bootstrap);
    // The core's own warnings of the fit ("[… warning] …" lines of its log,
    // trimmed), emitted just before `succeeded` when there are any.
    void warned(const QStringList& warnings);
    // message: the error's own text; details: its kind, message and the run's inputs, one item a line.
    void failed(const QString& message, const QString& details);
    // The run stopped because `cancellation` was requested (instead of `failed`).
    void cancelled();
    // The core's progress: step of total within a named stage; total 0 when unknown.
    void progress(const QString& stage, qint64 step, qint64 total);
    void finished();
};

}  // namespace velorin::gui
