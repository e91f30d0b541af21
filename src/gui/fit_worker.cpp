// SPDX-License-Identifier: MIT
#include "gui/fit_worker.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "common/error_kind.h"
#include "common/errors.h"
#include "common/format.h"
#include "gui/signal_text_writer.h"
#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/fit_runner.h"

namespace velorin::gui {

namespace {

// A row of 72 '=' characters that frames the banner opening each run's log.
const std::string RULE(72, '=');

// The bootstrap of a finished fit; nullopt when it was cancelled or failed, with
// a log line saying so (the fit itself stands).
std::optional<backend::BootstrapResult> bootstrap_logged(const backend::FitResult& fit,
                                                       const backend::BootstrapSettings& settings,
                                                       const core::RunControl& control) {
    // Sends each line through the same run control the bootstrap reports to, so these lines join
    // the core's in the log.
    const auto log_line = [&](const std::string& line) { control.log_line(line); };
    log_line(format("Bootstrap: {} Poisson samples, seed {}", settings.samples, settings.seed));
    const auto start = std::chrono::steady_clock::now();
    try {
        backend::BootstrapResult bootstrap = backend::run_bootstrap(fit, settings, control);
        // A cancel that arrives after the bootstrap's last check still discards the intervals; the
        // catch below turns it into a log line.
        core::throw_if_cancelled(control);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        log_line(format("Bootstrap completed in {:.3f} s", elapsed.count()));
        return bootstrap;
    } catch (const CancelledError&) {
        // The cancellation is caught here and does not reach run(), so the fit already computed is
        // still emitted, only without a bootstrap.
        log_line("Bootstrap cancelled; the fit is kept without intervals.");
    } catch (const std::exception& error) {
        // Only std::exception is caught here; anything else propagates to run()'s catch-all, which
        // then discards the fit as well.
        log_line(format("Bootstrap failed; the fit is kept without intervals: {}", error.what()));
    }
    return std::nullopt;
}

}  // namespace

void register_fit_result_metatype() {
    // Function-local statics, so the registration runs only on the first call; the names are the
    // ones queued connections use to copy these types between threads.
    static const int id = qRegisterMetaType<velorin::backend::FitResult>("velorin::backend::FitResult");
    static const int bootstrap_id =
        qRegisterMetaType<velorin::backend::BootstrapResult>("velorin::backend::BootstrapResult");
    (void)id;
    (void)bootstrap_id;
}

FitWorker::FitWorker(std::vector<double> decay_, std::optional<std::vector<double>> irf_, backend::FitConfig config_,
                     std::filesystem::path data_path_, std::optional<std::filesystem::path> irf_path_,
                     std::int64_t data_curve_index_, std::optional<std::int64_t> irf_curve_index_, QObject* parent)
    : QObject(parent), decay(std::move(decay_)), irf(std::move(irf_)), config(std::move(config_)),
      data_path(std::move(data_path_)), irf_path(std::move(irf_path_)), data_curve_index(data_curve_index_),
      irf_curve_index(irf_curve_index_) {
    // Registered here so that queued connections made after construction can carry FitResult and
    // BootstrapResult.
    register_fit_result_metatype();
}

void FitWorker::run() {
    // Every piece of log text becomes the `log` signal; the writer is flushed after the try block,
    // before any outcome signal, so the log's last text arrives first.
    SignalTextWriter writer([this](const QString& text) { emit log(text); });
    std::optional<backend::FitResult> result;
    std::optional<backend::BootstrapResult> bootstrap;
    QString message;
    QString details;
    bool stopped = false;
    core::RunControl control;
    // A raw pointer taken from the shared token, which this worker owns for its whole life, so it
    // stays valid through the run.
    control.cancel = cancellation.get();
    // Converts the core's stage name to QString; the emitted signal reaches the GUI thread when
    // the connection is queued.
    control.progress = [this](const core::Progress& report) {
        emit progress(QString::fromUtf8(report.stage.data(), static_cast<int>(report.stage.size())), report.step,
                      report.total);
    };
    // The core tags its warnings "[L-curve warning]", "[Poisson MLE warning]";
    // those of the fit (not of the bootstrap's refits) go to the window's note.
    QStringList warnings;
    // True only while the fit itself runs; the bootstrap's refits log the same kind of warnings,
    // and these must not reach the note.
    bool fitting = true;
    control.log = [&writer, &warnings, &fitting](std::string_view line) {
        writer.write(line);
        writer.write("\n");
        // For example, "[L-curve warning] text" contains " warning] " and is kept, trimmed;
        // ordinary lines are only written.
        if (fitting && line.find(" warning] ") != std::string_view::npos)
            warnings.push_back(QString::fromUtf8(line.data(), static_cast<int>(line.size())).trimmed());
    };
    const auto log_line = [&](const std::string& line) { control.log_line(line); };
    try {
        log_line("");
        log_line(RULE);
        log_line("Starting Poisson-weighted chi-square fit");
        log_line(format("Decay input curve: {}", data_curve_index));
        if (irf_curve_index) log_line(format("IRF input curve: {}", *irf_curve_index));
        log_line(RULE);
        if (on_start) on_start();
        // A view over the copied IRF, present only when one was given; nullopt makes the run use
        // the synthetic Gaussian named in the error details.
        std::optional<backend::CountView> irf_view;
        if (irf) irf_view.emplace(*irf);
        // kernel_cache may be null when the window set none.
        result = backend::run_fit(decay, irf_view, config, data_path, irf_path, data_curve_index, irf_curve_index,
                                  control, kernel_cache.get());
        result->data_region = data_region;
        // A cancel that came after the core's last check still cancels: the
        // user asked not to have this result.
        core::throw_if_cancelled(control);
        log_line("");
        log_line(format("Fit completed in {:.3f} s", result->elapsed_seconds));
        // Cleared before the bootstrap so that only warnings from the fit are collected.
        fitting = false;
        // bootstrap_logged catches cancellation and std::exception itself, so those outcomes leave
        // `result` intact here.
        if (bootstrap_settings) bootstrap = bootstrap_logged(*result, *bootstrap_settings, control);
    } catch (const CancelledError&) {
        // Only the cancelled signal is emitted; neither message nor details is set.
        result.reset();
        stopped = true;
    } catch (const std::exception& error) {
        result.reset();
        message = QString::fromUtf8(error.what());
        details = QString::fromStdString(
            format("Error kind: {}\nMessage: {}\nFit method: {}\nDecay: {} (curve {})\nIRF: {}", error_kind(error),
                   error.what(), config.fit_method, data_path.string(), data_curve_index,
                   irf_path ? format("{} (curve {})", irf_path->string(), irf_curve_index.value_or(0))
                            : std::string("synthetic Gaussian")));
    } catch (...) {
        // The catch-all keeps run() from throwing; it reports a fixed message in place of the
        // missing error text.
        result.reset();
        message = QStringLiteral("The fit stopped with an error of unknown kind.");
        details = QStringLiteral("Error kind: unknown\nMessage: ") + message;
    }
    writer.flush();
    // Emission order: bootstrapped, then warned, then succeeded; otherwise exactly one of
    // cancelled or failed. finished always comes last.
    if (result) {
        if (bootstrap) emit bootstrapped(*bootstrap);
        if (!warnings.isEmpty()) emit warned(warnings);
        emit succeeded(*result);
    }
    else if (stopped)
        emit cancelled();
    else
        emit failed(message, details);
    emit finished();
}

}  // namespace velorin::gui
