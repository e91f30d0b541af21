// SPDX-License-Identifier: MIT
#include "entry/self_test.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QKeySequence>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include "common/error_kind.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "entry/self_test_phu.h"
#include "gui/dialogs.h"
#include "gui/figure.h"
#include "gui/fit_main_window.h"
#include "gui/input_preview.h"
#include "gui/plot_panel.h"
#include "gui/results_view.h"
#include "laplace_fit_backend/file_replacement.h"
#include "laplace_fit_backend/fit_config.h"
#include "laplace_fit_backend/fit_result.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/histogram_loading.h"
#include "laplace_fit_backend/result_archive.h"

namespace velorin::entry {

namespace {

namespace fs = std::filesystem;

// A check of the self-test that did not hold; the message is the system's own.
class SelfTestCheckError : public Error {
public:
    using Error::Error;
    // This is the kind name reported for a failed self-test check.
    const char* kind_name() const noexcept override { return "SelfTestCheckError"; }
};

// Counts read back differently from what was written.
class AssertionError : public Error {
public:
    using Error::Error;
    // This is the kind name reported when counts read back do not match what was written.
    const char* kind_name() const noexcept override { return "AssertionError"; }
};

// This order is used three times: the order of the fit runs, the order of the archives in step 21,
// and the order the fit-method combo box must list.
constexpr std::array<const char*, 3> FIT_METHODS = {"poisson_wls", "unweighted_nnls", "poisson_mle"};
// The residual-mode combo box must hold exactly these data texts, in this order.
constexpr std::array<const char*, 3> RESIDUAL_MODES = {"statistical", "normalized", "counts"};
// Each of the three PNG figures is saved at this resolution.
constexpr double FIGURE_DPI = 90.0;

// These paths are resolved once in _self_test. phd is set only when a fourth argument was given.
struct Paths {
    fs::path decay;
    fs::path irf;
    fs::path output;
    std::optional<fs::path> phd;
};

// What the failure report names as the place where an error arose.
struct Progress {
    // The defaults name the place of failure until the first call to at().
    int step = 3;
    std::string what = "starting the log";
    // Each step calls this before its work, so a throw is reported against the step that was
    // running.
    void at(int number, std::string description) {
        step = number;
        what = std::move(description);
    }
};

// This converts through path.string(), the path's native narrow form.
QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// The combo box's item data as a bracketed list of quoted texts ('a', 'b').
std::string item_data_list(const QComboBox& box) {
    // For example, three items where the second has no data give "['a', <no data>, 'c']".
    std::string text = "[";
    for (int i = 0; i < box.count(); ++i) {
        if (i > 0) text += ", ";
        const QVariant data = box.itemData(i);
        // Appended piece by piece: GCC 12 misreads "'" + std::string as an overlapping copy (-Wrestrict).
        if (data.isValid()) {
            text += '\'';
            text += data.toString().toStdString();
            text += '\'';
        } else {
            text += "<no data>";
        }
    }
    return text + "]";
}

// This holds only when the counts agree and each item's data, read as text, equals the expected
// entry at the same position. An item without data fails.
bool item_data_equal(const QComboBox& box, const std::array<const char*, 3>& expected) {
    if (box.count() != static_cast<int>(expected.size())) return false;
    for (int i = 0; i < box.count(); ++i) {
        const QVariant data = box.itemData(i);
        if (!data.isValid() || data.toString() != QString::fromLatin1(expected[static_cast<std::size_t>(i)]))
            return false;
    }
    return true;
}

// A failed check throws with a fixed message, which ends run_steps at the current step.
void check(bool condition, const char* message) {
    if (!condition) throw SelfTestCheckError(message);
}

// Steps 5 and 6: the generic sample and the four-curve PHU file, written and
// read back. Returns the four PHU curves as loaded.
std::vector<histogram_file_io::LoadedCurve> check_own_samples(const Paths& paths, Progress& progress) {
    progress.at(5, velorin::format("writing and reading back \"{}\"", SELF_TEST_GENERIC_FILE));
    const fs::path generic = paths.output / SELF_TEST_GENERIC_FILE;
    // The sample's times are 0, 0.2 and 0.4, so the parser must find one curve with a bin width of
    // exactly 0.2.
    velorin::replace_file_contents(generic, "time_ns signal\n0.0 10\n0.2 7.5\n0.4 3\n");
    const auto generic_curves = backend::load_histogram_curves(generic);
    check(generic_curves.size() == 1 && generic_curves[0].bin_width_ns && *generic_curves[0].bin_width_ns == 0.2,
          "Packaged generic two-column parser failed.");

    progress.at(6, velorin::format("writing and reading back \"{}\"", SELF_TEST_PHU_FILE));
    const fs::path phu = paths.output / SELF_TEST_PHU_FILE;
    // The counts written per curve are kept so that every bin can be compared with what the parser
    // reads back.
    const auto written = internal::_write_self_test_phu(phu);
    const auto curves = backend::load_histogram_curves(phu);
    // The curve count is checked first, so written[c] below is indexed only for curves the parser
    // returned.
    check(curves.size() == SELF_TEST_PHU_CURVES, "Packaged PHU parser did not expose four curves.");
    for (std::size_t c = 0; c < curves.size(); ++c) {
        const auto& read = curves[c].counts;
        if (read.size() != written[c].size()) {
            throw AssertionError(velorin::format("PHU curve {} read back {} counts, {} written", c, read.size(),
                                                 written[c].size()));
        }
        for (std::size_t k = 0; k < read.size(); ++k) {
            // The comparison is exact: the integer written is converted to double and must match
            // bit for bit.
            if (read[k] != static_cast<double>(written[c][k])) {
                throw AssertionError(velorin::format("PHU curve {} bin {} read back {}, {} written", c, k,
                                                     velorin::repr(read[k]), written[c][k]));
            }
        }
    }
    return curves;
}

// This is a fixed configuration: background from bins 0 to 20 of both curves, data from bin 100,
// 15 rates between 0.002 and 50, and a single λ starting at 0.1. Each of the three methods
// therefore fits the same problem.
backend::FitConfig self_test_config(const histogram_file_io::LoadedCurve& decay) {
    backend::FitConfig config;
    config.back = true;
    config.background_start_bin = 0;
    config.background_stop_bin = 20;
    config.irf_background_start_bin = 0;
    config.irf_background_stop_bin = 20;
    config.start_data = 100;
    config.maxtime = 40.0;
    // The time step falls back to SELF_TEST_DEFAULT_DT_NS when the decay file gives no bin width,
    // or a bin width of zero.
    config.dt = decay.bin_width_ns && *decay.bin_width_ns != 0.0 ? *decay.bin_width_ns : SELF_TEST_DEFAULT_DT_NS;
    config.poisson_variance_floor = 1.0;
    config.include_background_uncertainty = true;
    config.regularize_normalized_alpha = true;
    config.auto_offset = false;
    config.offset_irf = 0.0;
    config.use_gaussian_irf = false;
    config.include_rise_time = false;
    config.auto_rise = false;
    config.k_min = 0.002;
    config.k_max = 50.0;
    config.M = 15;
    config.n_lambda_test = 1;
    config.lambda_start = 0.1;
    return config;
}

// Step 10: each check over all three results before the next check.
void check_results(const std::vector<backend::FitResult>& results) {
    // Index i matches FIT_METHODS[i] because run_steps pushes exactly one result per method, in
    // that order.
    for (std::size_t i = 0; i < results.size(); ++i)
        check(results[i].fit_method == FIT_METHODS[i], "Packaged fitter used the wrong method.");
    for (const auto& result : results) {
        // An empty fit has no values and passes this loop, so emptiness is checked on its own
        // below.
        for (const double value : result.fit_counts)
            check(std::isfinite(value), "Packaged fitter returned non-finite values.");
    }
    for (const auto& result : results) check(!result.fit_counts.empty(), "Packaged fitter returned an empty fit.");
}

// Dialog hooks that never block: the self-test asks the user nothing.
gui::Dialogs silent_dialogs() {
    // No dialog blocks here. File and folder prompts return an empty string, questions answer
    // false, and message boxes do nothing.
    gui::Dialogs dialogs;
    dialogs.open_file = [](QWidget*, const QString&, const QString&, const QString&) { return QString(); };
    dialogs.save_file = dialogs.open_file;
    dialogs.folder = [](QWidget*, const QString&, const QString&) { return QString(); };
    dialogs.information = [](QWidget*, const QString&, const QString&) {};
    dialogs.warning = dialogs.information;
    dialogs.critical = dialogs.information;
    dialogs.question = [](QWidget*, const QString&, const QString&) { return false; };
    dialogs.confirm = [](QWidget*, const QString&, const QString&) { return gui::Dialogs::Confirmation{true, false}; };
    return dialogs;
}

// The Qt application of a self-test started from the command line. Never shown
// on screen, so it needs no display; its settings store lives in a folder of
// its own so the window cannot change the user's.
class OwnApplication {
public:
    // The environment variable and the settings paths are set before the QApplication exists,
    // because it reads them when it starts. The high-DPI attributes likewise only take effect when
    // set before it is built.
    OwnApplication() {
        // A platform the caller has already chosen is kept; offscreen is only the default.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_folder_.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_folder_.path());
        QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
        QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    OwnApplication(const OwnApplication&) = delete;
    OwnApplication& operator=(const OwnApplication&) = delete;

private:
    // QApplication keeps references to these for its whole life.
    static inline char name_[] = "Velorin";
    static inline char flag_[] = "--self-test";
    static inline char* argv_[] = {name_, flag_, nullptr};
    // The count covers the name and the flag; argv_ ends in nullptr.
    static inline int argc_ = 2;
    // This member is declared before app_, so app_ is destroyed first. The temporary folder then
    // outlives the application and is removed with the object.
    QTemporaryDir settings_folder_;
    std::unique_ptr<QApplication> app_;
};

// Steps 11 to 24: the hidden window, its checks, the archives, the figures and the log.
void check_window_and_export(const Paths& paths, const std::vector<histogram_file_io::LoadedCurve>& phu_curves,
                             const std::vector<backend::FitResult>& results, std::string& log, Progress& progress) {
    progress.at(11, "creating the Qt application and the main window");
    // An existing application is reused, for example when this runs inside a host that has already
    // built one. Declared before window, this one outlives the window.
    std::optional<OwnApplication> own_application;
    if (QCoreApplication::instance() == nullptr) own_application.emplace();
    // A QCoreApplication alone cannot host widgets, so a running non-GUI instance fails here.
    check(qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr,
          "The running Qt application cannot show widgets.");
    auto window = std::make_unique<gui::FitMainWindow>(silent_dialogs());

    progress.at(12, "checking the GUI fit methods");
    // The failure message lists the item data the combo box actually holds.
    if (!item_data_equal(*window->fit_method, FIT_METHODS)) {
        throw SelfTestCheckError(
            velorin::format("Unexpected GUI fit methods: {}", item_data_list(*window->fit_method)));
    }
    progress.at(13, "checking the GUI residual modes");
    if (!item_data_equal(*window->results->residual_display(), RESIDUAL_MODES)) {
        throw SelfTestCheckError(
            velorin::format("Unexpected GUI residual modes: {}", item_data_list(*window->results->residual_display())));
    }
    progress.at(14, "checking the Save-all NPZ shortcut");
    // PortableText gives the same "Ctrl+S" text on every platform.
    check(window->save_all_npz_action->shortcut().toString(QKeySequence::PortableText) == QLatin1String("Ctrl+S"),
          "The GUI Save-all NPZ shortcut is not Ctrl+S.");

    progress.at(15, "checking the GUI channel choices of the four-curve PHU file");
    // An empty second name means no IRF. The wait comes before the channel checks so they see the
    // loaded curves.
    window->load_start_files(qpath(paths.output / SELF_TEST_PHU_FILE), {});
    window->wait_for_loads();
    // The PHU file from step 6 must offer four channels, with its selector row visible.
    check(window->decay_curves.size() == phu_curves.size() && window->decay_channel_selector->count() == 4 &&
              !window->decay_channel_row->isHidden(),
          "The GUI did not expose the four PHU channel choices.");

    progress.at(16, "handing the poisson_wls result to the window");
    // Index 0 is the poisson_wls result because results follow FIT_METHODS.
    window->show_result(results[0]);

    progress.at(17, "checking the export actions");
    // These are checked after a result has been handed to the window in step 16.
    check(window->save_all_npz_action->isEnabled(), "The GUI Save-all NPZ action was not enabled.");
    check(window->results->export_traces_button()->isEnabled(), "The GUI Save-traces action was not enabled.");

    progress.at(18, "redrawing the residual graph in each residual mode");
    // Step 13 has confirmed that each mode is present, so findData finds an index for every mode.
    for (const char* mode : RESIDUAL_MODES) {
        // The selector redraws the residual graph itself.
        window->results->residual_display()->setCurrentIndex(window->results->residual_display()->findData(QString::fromLatin1(mode)));
    }

    progress.at(19, "checking the axis-scale controls");
    // Both the fit panel and the diagnostic panel need the same controls.
    for (const gui::PlotPanel* panel : {window->results->fit_panel(), window->results->diagnostic_panel()}) {
        const auto enabled = [](const QPushButton* button) { return button != nullptr && button->isEnabled(); };
        check(enabled(panel->x_scale_button) && enabled(panel->y_scale_button),
              "The GUI axis-scale controls were not enabled.");
        // The axis selector must have one entry per graph of its panel's figure.
        check(panel->axis_selector != nullptr && panel->axis_selector->count() == panel->figure.graph_count(),
              "A GUI output graph is missing scale controls.");
    }

    progress.at(20, "processing pending Qt events");
    // Pending events are handled before the archives and figures are saved.
    QCoreApplication::processEvents();

    progress.at(21, "saving the three result archives");
    // The archive names pair with results in FIT_METHODS order.
    backend::save_result_npz(results[0], paths.output / SELF_TEST_WLS_ARCHIVE);
    backend::save_result_npz(results[1], paths.output / SELF_TEST_NNLS_ARCHIVE);
    backend::save_result_npz(results[2], paths.output / SELF_TEST_MLE_ARCHIVE);

    progress.at(22, "saving the figures");
    window->preview->separate_figure().save_png(qpath(paths.output / SELF_TEST_INPUT_PNG), FIGURE_DPI);
    window->results->fit_figure().save_png(qpath(paths.output / SELF_TEST_FIT_PNG), FIGURE_DPI);
    window->results->diagnostic_figure().save_png(qpath(paths.output / SELF_TEST_DIAGNOSTICS_PNG), FIGURE_DPI);

    progress.at(23, velorin::format("writing \"{}\"", SELF_TEST_LOG_FILE));
    // The window's own log text is appended after the fit lines already in log, and the log file
    // is replaced as a whole.
    log += window->log_view->toPlainText().toStdString();
    velorin::replace_file_contents(paths.output / SELF_TEST_LOG_FILE, log);

    progress.at(24, "releasing the window");
    // The QPointer turns null once the window is deleted, which makes the final delete a no-op if
    // the deferred deletion already happened.
    QPointer<gui::FitMainWindow> released = window.release();
    released->deleteLater();
    // This runs the deleteLater request now, without an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    delete released.data();  // only if the deferred deletion did not happen
}

// Steps 4 to 24 after the output folder exists; throws on the first failure.
void run_steps(const Paths& paths, std::string& log, Progress& progress) {
    // Both inputs go through the PicoHarp loader. The files are loaded here, before the parsers'
    // own samples are written and read back.
    progress.at(4, "loading the decay and the IRF");
    const histogram_file_io::LoadedCurve decay = backend::load_picoharp(paths.decay);
    const histogram_file_io::LoadedCurve irf = backend::load_picoharp(paths.irf);

    const auto phu_curves = check_own_samples(paths, progress);

    // The PHD check runs only with a fourth argument; otherwise step 7 never appears.
    if (paths.phd) {
        progress.at(7, "reading the PicoHarp 300 PHD file");
        const auto curves = backend::load_histogram_curves(*paths.phd);
        check(curves.size() == 1 && curves[0].source_format == "PicoHarp 300 PHD",
              "Packaged PicoHarp PHD parser failed.");
    }

    progress.at(8, "building the fit configuration");
    backend::FitConfig config = self_test_config(decay);

    std::vector<backend::FitResult> results;
    core::RunControl control;
    // The lambda captures log by reference and appends each line with a newline. The fit logs then
    // end up in the log file and, on failure, in the error file.
    control.log = [&log](std::string_view line) { (log += line) += '\n'; };
    // Only fit_method changes between the runs, so the three results differ only in method and
    // arrive in FIT_METHODS order.
    for (const char* method : FIT_METHODS) {
        progress.at(9, velorin::format("running the {} fit", method));
        config.fit_method = method;
        results.push_back(
            backend::run_fit(decay.counts, backend::CountView(irf.counts), config, decay.path, irf.path, 0,
                             std::nullopt, control));
    }

    progress.at(10, "checking the fit results");
    // The window is only built once all three results have passed these checks.
    check_results(results);

    check_window_and_export(paths, phu_curves, results, log, progress);
}

// A failure in the MLE fit, for example, reads "Self-test failed in step 9 (running the
// poisson_mle fit)" followed by a line with the error kind and its message.
std::string error_report(const Progress& progress, const std::string& kind, const std::string& message) {
    return velorin::format("Self-test failed in step {} ({})\n{}: {}\n", progress.step, progress.what, kind, message);
}

}  // namespace

// The arguments are those after "--self-test". A wrong count gives status 2 with no message, the
// usage-error status of dispatch.
int internal::_self_test(const std::vector<std::string>& arguments) {
    if (arguments.size() != 3 && arguments.size() != 4) return 2;

    Paths paths;
    try {
        // A failure while resolving paths, creating the folder or removing old artefacts is
        // printed to standard error and gives status 1 before any step runs.
        paths.decay = resolve_path(arguments[0]);
        paths.irf = resolve_path(arguments[1]);
        paths.output = resolve_path(arguments[2]);
        if (arguments.size() == 4) paths.phd = resolve_path(arguments[3]);
        backend::create_folders(paths.output);
        // Artefacts of an earlier run would read as this run's. Only regular
        // files and links of exactly these names go; a folder so named stays.
        for (const char* name : SELF_TEST_ARTEFACTS) {
            const fs::path artefact = paths.output / name;
            // symlink_status judges a link itself, so a link to a folder is removed as a link and
            // its target is left alone.
            const fs::file_status status = fs::symlink_status(artefact);
            if (fs::is_regular_file(status) || fs::is_symlink(status)) fs::remove(artefact);
        }
    } catch (const std::exception& error) {
        std::cerr << "velorin --self-test: " << error.what() << '\n';
        return 1;
    }

    std::string log;
    Progress progress;
    std::string report;
    try {
        // Returning 0 means every step ran without throwing.
        run_steps(paths, log, progress);
        return 0;
    } catch (const std::exception& error) {
        // The report names the step and description last set through at(), that is, the step that
        // was running when the throw happened.
        report = error_report(progress, error_kind(error), error.what());
    } catch (...) {
        // Anything that is not a std::exception still produces a report against the current step.
        report = error_report(progress, "unknown error", "an exception that is not a standard exception");
    }
    try {
        // The error file holds the log collected so far, a blank line and then the report, so the
        // fit lines come before the point of failure.
        velorin::replace_file_contents(paths.output / SELF_TEST_ERROR_FILE, log + "\n" + report);
    } catch (...) {  // the status still says it failed
    }
    // Status 1 covers every failure after the setup above.
    return 1;
}

}  // namespace velorin::entry
