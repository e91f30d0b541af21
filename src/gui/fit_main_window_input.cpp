// SPDX-License-Identifier: MIT
// Loading the decay and the IRF, channel choice, adoption of the decay's bin
// width and record length, the synthetic Gaussian placement and the preview.
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QThread>

#include "common/format.h"
#include "gui/figure.h"
#include "gui/figure_canvas.h"
#include "gui/fit_main_window.h"
#include "gui/graph.h"
#include "gui/input_preview.h"
#include "gui/results_view.h"
#include "gui/plot_panel.h"
#include "gui/populations_table.h"
#include "gui/exact_values.h"
#include "laplace_fit_backend/decay_settings.h"
#include "gui/qt_text.h"
#include "laplace_fit_backend/histogram_loading.h"

namespace velorin::gui {

namespace internal {

// The file's name alone, without its directory, in the platform's native text.
QString file_name(const std::filesystem::path& path) { return native_text(path.filename()); }

}  // namespace internal

QString FitMainWindow::_choose_file(const QString& title) {
    // The dialog opens in the directory remembered from the last load, with the home prefix
    // expanded.
    return dialogs.open_file(this, title, expand_home(last_directory), HISTOGRAM_FILE_FILTER);
}

void FitMainWindow::_load_decay() { _load_file(true); }
void FitMainWindow::_load_irf() { _load_file(false); }

void FitMainWindow::_load_file(bool decay) {
    const QString path = _choose_file(decay ? QStringLiteral("Load decay data") : QStringLiteral("Load experimental IRF"));
    // An empty path means the dialog was cancelled, so nothing is queued.
    if (path.isEmpty()) return;
    _load_path(decay, path);
}

void FitMainWindow::load_start_files(const QString& decay_path, const QString& irf_path) {
    // The decay is queued before the IRF. Because loads run in queue order, the pair is applied in
    // that order too.
    if (!decay_path.isEmpty()) _load_path(true, decay_path);
    if (!irf_path.isEmpty()) _load_path(false, irf_path);
}

void FitMainWindow::_load_path(bool decay, const QString& path) {
    // The load is queued either way. It starts here only when no load is running; otherwise the
    // running load's finished handler picks it up through _start_next_load.
    _pending_loads.push_back({decay, path});
    if (!_loading) _start_next_load();
}

// A file is read on a thread of its own, so a slow or huge file never leaves
// the window unpainted; its curves are applied back on the GUI thread. Loads
// run one at a time in the order asked, so a decay + IRF pair stays a pair.
void FitMainWindow::_start_next_load() {
    // An empty queue ends the batch: the loading state is cleared and the recent-inputs memory is
    // written at most once.
    if (_pending_loads.empty()) {
        _set_loading(false);
        // Once per batch: a decay + IRF pair is one entry, never a decay alone first.
        if (_remember_after_loads) _remember_recent_inputs();
        _remember_after_loads = false;
        return;
    }
    // Copied before the pop, because pop_front destroys the queued entry.
    const PendingLoad load = _pending_loads.front();
    _pending_loads.pop_front();
    _set_loading(true, load.path);

    // Shared by the worker and the GUI-thread handler. An empty error means the curves are valid
    // and hold at least one curve.
    struct Outcome {
        std::vector<histogram_file_io::LoadedCurve> curves;
        QString error;
    };
    auto outcome = std::make_shared<Outcome>();
    // encodeName turns the Qt path into the platform's local file-name encoding before the
    // std::filesystem path is built from it.
    const std::filesystem::path path(QFile::encodeName(load.path).toStdString());
    QThread* thread = QThread::create([outcome, path] {
        try {
            outcome->curves = backend::load_histogram_curves(path);
            // A file with no curves is reported as an error. This keeps _apply_loaded_curves from
            // ever seeing an empty vector, which it relies on when it takes front().
            if (outcome->curves.empty()) outcome->error = QFile::decodeName(path.c_str()) + ": the file holds no curve";
        } catch (const std::exception& error) {
            outcome->error = QString::fromStdString(error.what());
        } catch (...) {
            outcome->error = QFile::decodeName(path.c_str()) + QStringLiteral(": the file cannot be read");
        }
    });
    // Unowned: a window closed meanwhile drops the connection, and the thread
    // deletes itself once it ends.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // The decay flag is captured by value, because load is a local that is gone by the time the
    // handler runs.
    connect(thread, &QThread::finished, this, [this, outcome, decay = load.decay] {
        if (outcome->error.isEmpty())
            _apply_loaded_curves(decay, std::move(outcome->curves));
        else
            _report_load_error(decay, outcome->error);
        // The next load starts only after this one is applied, which keeps loads strictly one at a
        // time.
        _start_next_load();
    });
    thread->start();
}

// Pumps the event loop until the queue drains, so the finished handlers can run. Sleeping 2 ms
// between passes avoids a busy spin while a worker is still reading.
void FitMainWindow::wait_for_loads() {
    while (_loading) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (_loading) QThread::msleep(2);
    }
}

void FitMainWindow::_report_load_error(bool decay, const QString& message) {
    dialogs.critical(this, decay ? QStringLiteral("Cannot load decay") : QStringLiteral("Cannot load IRF"), message);
    _append_log((decay ? QStringLiteral("ERROR loading decay: ") : QStringLiteral("ERROR loading IRF: ")) + message +
                QStringLiteral("\n"));
}

// curves is never empty here, because the loader turns an empty result into an error. The
// directory is stored and synced at once, so it persists even if the program ends abruptly.
void FitMainWindow::_apply_loaded_curves(bool decay, std::vector<histogram_file_io::LoadedCurve> curves) {

    const histogram_file_io::LoadedCurve& first = curves.front();
    last_directory = native_text(first.path.parent_path());
    settings.setValue(QStringLiteral("last_directory"), last_directory);
    settings.sync();
    const QString loaded = QString::fromStdString(velorin::format(
        "{} ({}; {} curve(s); {} bins).", internal::file_name(first.path).toStdString(), first.source_format,
        curves.size(), velorin::grouped(static_cast<std::int64_t>(first.counts.size()))));
    // The origin is copied now, because first refers into curves, which is moved away below.
    const std::optional<double> origin = first.time_origin_ns;

    if (decay) {
        decay_curves = std::move(curves);
        _populate_channel_selector(decay_channel_selector, decay_channel_row, decay_curves);
        // Applied without announcing, since the "Loaded decay" line below already tells the user.
        _apply_decay_curve(0, false);
        _append_log(QStringLiteral("Loaded decay: ") + loaded + QStringLiteral("\n"));
        // The image check reads the path from decay_data, which _apply_decay_curve has just set.
        _check_for_image(decay_data->path);
        if (origin.has_value() && *origin != 0.0)
            _append_log(qstr(velorin::format("Generic time origin {:g} ns is treated as fit time zero.\n", *origin)));
    } else {
        irf_curves = std::move(curves);
        _populate_channel_selector(irf_channel_selector, irf_channel_row, irf_curves);
        _apply_irf_curve(0, false);
        _append_log(QStringLiteral("Loaded IRF: ") + loaded + QStringLiteral("\n"));
    }
    // Recomputed after every load. Loading an IRF from a different file, or a decay that no longer
    // matches in curve count, stops the IRF following the decay's channel.
    _irf_follows_decay_channel = _irf_shares_decay_file();
    if (_irf_follows_decay_channel) _follow_decay_channel();
    // Marks the batch for remembering. _start_next_load acts on it once the queue is empty.
    _remember_after_loads = true;
}

// The blocker keeps clear and addItem from firing the change slots with transient indices. Each
// item stores its position as data, so the label shows the file's curve index while the slots use
// the position: curves 0 and 2 become "Channel 1 (curve 0)" and "Channel 2 (curve 2)".
void FitMainWindow::_populate_channel_selector(QComboBox* selector, QWidget* row,
                                               const std::vector<histogram_file_io::LoadedCurve>& curves) {
    {
        const QSignalBlocker blocker(selector);
        selector->clear();
        for (std::size_t p = 0; p < curves.size(); ++p)
            selector->addItem(qstr(velorin::format("Channel {} (curve {})", p + 1, curves[p].curve_index)),
                              static_cast<int>(p));
        if (!curves.empty()) selector->setCurrentIndex(0);
    }
    // Every reader that yields several curves (PHU, PHD, PTU channels, THD,
    // multi-column ASCII) offers the choice.
    row->setVisible(curves.size() > 1);
}

void FitMainWindow::_decay_channel_changed(int index) {
    // A negative index arrives when the box is cleared, and is ignored.
    if (index < 0) return;
    _apply_decay_curve(decay_channel_selector->itemData(index).toInt(), true);
    // When the IRF comes from the same multi-curve file, its channel moves with the decay's.
    if (_irf_follows_decay_channel) _follow_decay_channel();
}

void FitMainWindow::_irf_channel_changed(int index) {
    if (index < 0) return;
    _irf_follows_decay_channel = false;  // the user's own choice from now on
    _apply_irf_curve(irf_channel_selector->itemData(index).toInt(), true);
}

bool FitMainWindow::_irf_shares_decay_file() const {
    // Both come from one multi-curve file with equal curve counts, so the same position names the
    // matching channel in each.
    return decay_data.has_value() && irf_data.has_value() && decay_curves.size() > 1 &&
           decay_curves.size() == irf_curves.size() && decay_data->path == irf_data->path;
}

void FitMainWindow::_follow_decay_channel() {
    const int position = decay_channel_selector->currentIndex();
    // Nothing to do when the decay has no selection or both boxes already agree.
    if (position < 0 || position == irf_channel_selector->currentIndex()) return;
    {
        // Blocked so that _irf_channel_changed does not run and switch following off. The curve is
        // then applied directly below.
        const QSignalBlocker blocker(irf_channel_selector);
        irf_channel_selector->setCurrentIndex(position);
    }
    _apply_irf_curve(irf_channel_selector->itemData(position).toInt(), true);
}

void FitMainWindow::_apply_decay_curve(int position, bool announce) {
    // Out-of-range positions are ignored.
    if (position < 0 || position >= static_cast<int>(decay_curves.size())) return;
    _use_decay(decay_curves[static_cast<std::size_t>(position)]);
    // A whole channel now replaces any image region as the decay to fit.
    _image_region.reset();
    if (announce)
        _append_log(qstr(velorin::format("Selected decay PHU channel {} (curve {}).\n", position + 1,
                                         decay_data->curve_index)));
    _suggest_after_load();
    _update_preview();
}

void FitMainWindow::_use_decay(const histogram_file_io::LoadedCurve& chosen) {
    decay_data = chosen;
    // A reference to the stored copy, not to the caller's curve, which may be a temporary such as
    // an image region's curve.
    const histogram_file_io::LoadedCurve& curve = *decay_data;
    decay_path->setText(native_text(curve.path));
    decay_path->setToolTip(native_text(curve.path));
    decay_metadata->setText(_metadata_text(curve));

    // The shared adoption rule, at the full precision the file gave: the boxes
    // keep it behind their rounded display, so the window fits the same bins
    // as the command line.
    backend::FitConfig adopted = _config();
    // Adoption works on a config built from the boxes. Only the fields it reports as changed are
    // written back to the boxes.
    const backend::DecayAdoption adoption = backend::adopt_decay_settings(adopted, curve);
    if (adoption.previous_dt.has_value()) {
        set_exact_value(dt, adopted.dt);
        // bin_widths_close keeps pure rounding differences from being logged as a change of dt.
        if (!bin_widths_close(*adoption.previous_dt, adopted.dt))
            _append_log(qstr(velorin::format("Bin width set from decay input: {:g} ns/bin.\n", adopted.dt)));
    }
    if (adoption.maxtime_lowered) {
        set_exact_value(maxtime, adopted.maxtime);
        _append_log(qstr(
            velorin::format("Record stop time limited to the loaded trace: {:g} ns.\n", adopted.maxtime)));
    }
    if (adoption.start_data_lowered) start_data->setValue(static_cast<int>(adopted.start_data));
    // Tells the user when the fit window ends before the loaded record does.
    const double record_end = _record_end_ns();
    if (record_end > exact_value(maxtime))
        _append_log(qstr(velorin::format(
            "The fit window stops at {:g} ns, before the record ends at {:g} ns (\"Use whole record\" fits all of it).\n",
            exact_value(maxtime), record_end)));
    use_whole_record_button->setEnabled(true);
    // A new decay moves the peak, so the Gaussian is placed again the next time the synthetic
    // source is selected.
    _gaussian_initialised = false;
    // Any shown result was fitted to the old decay and is withdrawn.
    _invalidate_result();
    _warn_irf_bin_width_mismatch();
}

void FitMainWindow::_apply_irf_curve(int position, bool announce) {
    if (position < 0 || position >= static_cast<int>(irf_curves.size())) return;
    // Stored as a copy, so the IRF stays valid when irf_curves is later replaced.
    irf_data = irf_curves[static_cast<std::size_t>(position)];
    irf_path->setText(native_text(irf_data->path));
    irf_path->setToolTip(native_text(irf_data->path));
    irf_metadata->setText(_metadata_text(*irf_data));
    _invalidate_result();
    _warn_irf_bin_width_mismatch();
    if (announce)
        _append_log(qstr(velorin::format("Selected IRF PHU channel {} (curve {}).\n", position + 1, irf_data->curve_index)));
    _suggest_after_load();
    // A change of IRF changes the image view's phasor calibration.
    _update_image_response();
    _update_preview();
}

QString FitMainWindow::_metadata_text(const histogram_file_io::LoadedCurve& data) {
    // A dash stands in for a count or width the file did not declare.
    const std::string declared =
        data.channels_declared.has_value() ? velorin::grouped(*data.channels_declared) : std::string("—");
    const std::string width =
        data.bin_width_ns.has_value() ? velorin::format("{:g} ns", *data.bin_width_ns) : std::string("—");
    std::string text = velorin::format("Format: {}    bins: {} (declared {})    bin width: {}", data.source_format,
                                       velorin::grouped(static_cast<std::int64_t>(data.counts.size())), declared, width);
    if (data.curve_count > 1)
        text += velorin::format("    selected channel: {}/{}", data.curve_index + 1, data.curve_count);
    if (data.time_origin_ns.has_value() && *data.time_origin_ns != 0.0)
        text += velorin::format("    source time origin: {:g} ns", *data.time_origin_ns);
    return QString::fromStdString(text);
}

void FitMainWindow::_warn_irf_bin_width_mismatch() {
    // Without a decay dt is still the default, which no file set: nothing to compare.
    if (!decay_data.has_value() || !irf_data.has_value() || !irf_data->bin_width_ns.has_value()) return;
    const double width = *irf_data->bin_width_ns;
    const double current = exact_value(dt);
    if (!bin_widths_close(width, current))
        _append_log(qstr(velorin::format(
            "WARNING: selected IRF bin width ({:g} ns) differs from the selected dt ({:g} ns).\n", width, current)));
}

void FitMainWindow::_irf_source_changed() {
    // The Gaussian is placed from the decay only the first time it is selected after a decay load.
    if (gaussian_irf_radio->isChecked() && !_gaussian_initialised) _initialise_gaussian_position();
    _update_enabled_states();
    _update_image_response();
    _update_preview();
}

// Example: the peak is at bin 120 with start 20, so peak = 100. With dt 0.05 ns and sigma 0.2 ns,
// 6·0.2/0.05 = 24, which rises to the minimum of 25. With 400 fitted bins this gives offset 100
// and a search from 75 to 125. With sigma 1 ns the half width is 120, so the search runs from 0 to
// 220.
void FitMainWindow::_initialise_gaussian_position() {
    if (!decay_data.has_value() || decay_data->counts.empty()) return;
    const auto& counts = decay_data->counts;
    const auto peak_index = std::max_element(counts.begin(), counts.end()) - counts.begin();  // first on ties
    const std::int64_t peak = peak_index - start_data->value();
    const double dt_value = exact_value(dt);
    // A record stop that gives no stop bin counts as 0, which makes fitted_bins nonpositive so the
    // next test returns.
    const std::int64_t fitted_bins = backend::stop_bin(exact_value(maxtime), dt_value).value_or(0) - start_data->value();
    // A peak outside the fitted window leaves the fields unchanged and the flag false, so
    // placement is tried again next time.
    if (peak < 0 || peak >= fitted_bins) return;
    const double half_width = std::max(25.0, 6.0 * irf_sigma_ns->value() / dt_value);
    const double centre = static_cast<double>(peak);
    offset_irf->setValue(centre);
    offset_search_min->setValue(std::max(0.0, centre - half_width));
    // The search window is clamped to the fitted window's bins, 0 to fitted_bins − 1.
    offset_search_max->setValue(std::min(static_cast<double>(fitted_bins - 1), centre + half_width));
    _gaussian_initialised = true;
    _append_log(qstr(velorin::format(
        "Synthetic Gaussian centre initialized from the decay peak: {} bins within the fitted window.\n", peak)));
}

// Drops the result, the bootstrap and the warnings, withdraws them from the results view and
// disables the exports. The last plot stays visible, labelled as previous.
void FitMainWindow::_invalidate_result() {
    result.reset();
    bootstrap_result.reset();
    result_warnings.clear();
    results->withdraw_result();
    _set_result_exports_enabled(false);
    _mark_previous_result(QStringLiteral("Previous result · the input has changed since"));
}

void FitMainWindow::_update_preview() {
    PreviewInputs inputs;
    // The preview gets pointers to the stored curves rather than copies, and a null pointer stands
    // for a curve not loaded.
    inputs.decay = decay_data ? &*decay_data : nullptr;
    inputs.decay_curves = &decay_curves;
    inputs.irf = irf_data ? &*irf_data : nullptr;
    inputs.irf_curves = &irf_curves;
    inputs.dt = exact_value(dt);
    inputs.start_bin = start_data->value();
    inputs.record_stop_ns = exact_value(maxtime);
    inputs.background = back->isChecked();
    inputs.background_start = background_start_bin->value();
    inputs.background_stop = background_stop_bin->value();
    inputs.irf_background_start = irf_background_start_bin->value();
    inputs.irf_background_stop = irf_background_stop_bin->value();
    inputs.gaussian_irf = gaussian_irf_radio->isChecked();
    inputs.irf_sigma_ns = irf_sigma_ns->value();
    inputs.offset_irf = offset_irf->value();
    inputs.auto_offset = auto_offset->isChecked();
    preview->show_inputs(inputs);

    const auto note = [&](QLabel* label, PreviewCursor cursor) {
        // Each note converts the cursor's record bin into a time using the same dt the preview
        // got.
        label->setText(record_time_note(cursor_record_bin(cursor, inputs), inputs.dt));
    };
    note(start_data_note, PreviewCursor::analysis_start);
    note(background_start_note, PreviewCursor::background_start);
    note(background_stop_note, PreviewCursor::background_stop);
    note(irf_background_start_note, PreviewCursor::irf_background_start);
    note(irf_background_stop_note, PreviewCursor::irf_background_stop);
    // The stop is a time: its note names the bin that time ends the window at.
    const std::optional<std::int64_t> stop = backend::stop_bin(inputs.record_stop_ns, inputs.dt);
    // The note stays empty when the stop time yields no bin.
    maxtime_note->setText(stop ? record_time_note(static_cast<double>(*stop), inputs.dt) : QString());
}

void FitMainWindow::_move_window_edge(PreviewCursor cursor, int value) {
    switch (cursor) {
        case PreviewCursor::analysis_start: start_data->setValue(value); break;
        // The analysis stop is held as a time, so the dragged bin is converted to a time at the
        // current dt. The other cursors write their bins directly.
        case PreviewCursor::analysis_stop: set_exact_value(maxtime, stop_time_ns(value, exact_value(dt))); break;
        case PreviewCursor::background_start: background_start_bin->setValue(value); break;
        case PreviewCursor::background_stop: background_stop_bin->setValue(value); break;
        case PreviewCursor::irf_background_start: irf_background_start_bin->setValue(value); break;
        case PreviewCursor::irf_background_stop: irf_background_stop_bin->setValue(value); break;
    }
}

}  // namespace velorin::gui
