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
#include "gui/plot_panel.h"
#include "gui/populations_table.h"
#include "gui/exact_values.h"
#include "laplace_fit_backend/decay_settings.h"
#include "gui/qt_text.h"
#include "laplace_fit_backend/histogram_loading.h"

namespace velorin::gui {

namespace internal {

// Preview colours by list position (modulo 4).
const QColor CHANNEL_COLOURS[] = {QColor(0x31, 0x5b, 0x7d), QColor(0x7b, 0x4f, 0x38), QColor(0x5f, 0x72, 0x53),
                                  QColor(0x70, 0x60, 0x80)};
const QColor BAND_COLOUR(0x72, 0x8a, 0x9e);
const QColor GAUSSIAN_COLOUR(0x7b, 0x4f, 0x38);

// Beyond this many window bins the synthetic Gaussian preview is drawn from the
// bins around its centre plus the window's two ends: elsewhere it is zero to
// double precision, and a full vector of up to 1e18 bins could not be allocated.
constexpr std::int64_t GAUSSIAN_PREVIEW_FULL_BINS = 200'000;

QString file_name(const std::filesystem::path& path) { return native_text(path.filename()); }

LineStyle channel_style(std::size_t position, bool selected, bool labelled) {
    LineStyle style;
    style.color = CHANNEL_COLOURS[position % 4];
    style.width = selected ? 1.5 : 0.75;
    style.opacity = selected ? 1.0 : 0.5;
    if (labelled)
        style.label = qstr(velorin::format("Ch {}", position + 1)) + (selected ? QStringLiteral(" (selected)") : QString());
    return style;
}

}  // namespace internal

QString FitMainWindow::_choose_file(const QString& title) {
    return dialogs.open_file(this, title, expand_home(last_directory), HISTOGRAM_FILE_FILTER);
}

void FitMainWindow::_load_decay() { _load_file(true); }
void FitMainWindow::_load_irf() { _load_file(false); }

void FitMainWindow::_load_file(bool decay) {
    const QString path = _choose_file(decay ? QStringLiteral("Load decay data") : QStringLiteral("Load experimental IRF"));
    if (path.isEmpty()) return;
    _load_path(decay, path);
}

void FitMainWindow::load_start_files(const QString& decay_path, const QString& irf_path) {
    if (!decay_path.isEmpty()) _load_path(true, decay_path);
    if (!irf_path.isEmpty()) _load_path(false, irf_path);
}

void FitMainWindow::_load_path(bool decay, const QString& path) {
    _pending_loads.push_back({decay, path});
    if (!_loading) _start_next_load();
}

// A file is read on a thread of its own, so a slow or huge file never leaves
// the window unpainted; its curves are applied back on the GUI thread. Loads
// run one at a time in the order asked, so a decay + IRF pair stays a pair.
void FitMainWindow::_start_next_load() {
    if (_pending_loads.empty()) {
        _set_loading(false);
        // Once per batch: a decay + IRF pair is one entry, never a decay alone first.
        if (_remember_after_loads) _remember_recent_inputs();
        _remember_after_loads = false;
        return;
    }
    const PendingLoad load = _pending_loads.front();
    _pending_loads.pop_front();
    _set_loading(true, load.path);

    struct Outcome {
        std::vector<histogram_file_io::LoadedCurve> curves;
        QString error;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::filesystem::path path(QFile::encodeName(load.path).toStdString());
    QThread* thread = QThread::create([outcome, path] {
        try {
            outcome->curves = backend::load_histogram_curves(path);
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
    connect(thread, &QThread::finished, this, [this, outcome, decay = load.decay] {
        if (outcome->error.isEmpty())
            _apply_loaded_curves(decay, std::move(outcome->curves));
        else
            _report_load_error(decay, outcome->error);
        _start_next_load();
    });
    thread->start();
}

void FitMainWindow::_wait_for_loads() {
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

void FitMainWindow::_apply_loaded_curves(bool decay, std::vector<histogram_file_io::LoadedCurve> curves) {

    const histogram_file_io::LoadedCurve& first = curves.front();
    last_directory = native_text(first.path.parent_path());
    settings.setValue(QStringLiteral("last_directory"), last_directory);
    settings.sync();
    const QString loaded = QString::fromStdString(velorin::format(
        "{} ({}; {} curve(s); {} bins).", internal::file_name(first.path).toStdString(), first.source_format,
        curves.size(), velorin::grouped(static_cast<std::int64_t>(first.counts.size()))));
    const std::optional<double> origin = first.time_origin_ns;

    if (decay) {
        decay_curves = std::move(curves);
        _populate_channel_selector(decay_channel_selector, decay_channel_row, decay_curves);
        _apply_decay_curve(0, false);
        _append_log(QStringLiteral("Loaded decay: ") + loaded + QStringLiteral("\n"));
        _check_for_image(decay_data->path);
        if (origin.has_value() && *origin != 0.0)
            _append_log(qstr(velorin::format("Generic time origin {:g} ns is treated as fit time zero.\n", *origin)));
    } else {
        irf_curves = std::move(curves);
        _populate_channel_selector(irf_channel_selector, irf_channel_row, irf_curves);
        _apply_irf_curve(0, false);
        _append_log(QStringLiteral("Loaded IRF: ") + loaded + QStringLiteral("\n"));
    }
    _irf_follows_decay_channel = _irf_shares_decay_file();
    if (_irf_follows_decay_channel) _follow_decay_channel();
    _remember_after_loads = true;
}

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
    if (index < 0) return;
    _apply_decay_curve(decay_channel_selector->itemData(index).toInt(), true);
    if (_irf_follows_decay_channel) _follow_decay_channel();
}

void FitMainWindow::_irf_channel_changed(int index) {
    if (index < 0) return;
    _irf_follows_decay_channel = false;  // the user's own choice from now on
    _apply_irf_curve(irf_channel_selector->itemData(index).toInt(), true);
}

bool FitMainWindow::_irf_shares_decay_file() const {
    return decay_data.has_value() && irf_data.has_value() && decay_curves.size() > 1 &&
           decay_curves.size() == irf_curves.size() && decay_data->path == irf_data->path;
}

void FitMainWindow::_follow_decay_channel() {
    const int position = decay_channel_selector->currentIndex();
    if (position < 0 || position == irf_channel_selector->currentIndex()) return;
    {
        const QSignalBlocker blocker(irf_channel_selector);
        irf_channel_selector->setCurrentIndex(position);
    }
    _apply_irf_curve(irf_channel_selector->itemData(position).toInt(), true);
}

void FitMainWindow::_apply_decay_curve(int position, bool announce) {
    if (position < 0 || position >= static_cast<int>(decay_curves.size())) return;
    _use_decay(decay_curves[static_cast<std::size_t>(position)]);
    _image_region.reset();
    if (announce)
        _append_log(qstr(velorin::format("Selected decay PHU channel {} (curve {}).\n", position + 1,
                                         decay_data->curve_index)));
    _update_preview();
}

void FitMainWindow::_use_decay(const histogram_file_io::LoadedCurve& chosen) {
    decay_data = chosen;
    const histogram_file_io::LoadedCurve& curve = *decay_data;
    decay_path->setText(native_text(curve.path));
    decay_path->setToolTip(native_text(curve.path));
    decay_metadata->setText(_metadata_text(curve));

    // The shared adoption rule, at the full precision the file gave: the boxes
    // keep it behind their rounded display, so the window fits the same bins
    // as the command line.
    backend::FitConfig adopted = _config();
    const backend::DecayAdoption adoption = backend::adopt_decay_settings(adopted, curve);
    if (adoption.previous_dt.has_value()) {
        set_exact_value(dt, adopted.dt);
        if (!bin_widths_close(*adoption.previous_dt, adopted.dt))
            _append_log(qstr(velorin::format("Bin width set from decay input: {:g} ns/bin.\n", adopted.dt)));
    }
    if (adoption.maxtime_lowered) {
        set_exact_value(maxtime, adopted.maxtime);
        _append_log(qstr(
            velorin::format("Record stop time limited to the loaded trace: {:g} ns.\n", adopted.maxtime)));
    }
    if (adoption.start_data_lowered) start_data->setValue(static_cast<int>(adopted.start_data));
    const double record_end = _record_end_ns();
    if (record_end > exact_value(maxtime))
        _append_log(qstr(velorin::format(
            "The fit window stops at {:g} ns, before the record ends at {:g} ns (\"Use whole record\" fits all of it).\n",
            exact_value(maxtime), record_end)));
    use_whole_record_button->setEnabled(true);
    _gaussian_initialised = false;
    _invalidate_result();
    _warn_irf_bin_width_mismatch();
}

void FitMainWindow::_apply_irf_curve(int position, bool announce) {
    if (position < 0 || position >= static_cast<int>(irf_curves.size())) return;
    irf_data = irf_curves[static_cast<std::size_t>(position)];
    irf_path->setText(native_text(irf_data->path));
    irf_path->setToolTip(native_text(irf_data->path));
    irf_metadata->setText(_metadata_text(*irf_data));
    _invalidate_result();
    _warn_irf_bin_width_mismatch();
    if (announce)
        _append_log(qstr(velorin::format("Selected IRF PHU channel {} (curve {}).\n", position + 1, irf_data->curve_index)));
    _update_image_response();
    _update_preview();
}

QString FitMainWindow::_metadata_text(const histogram_file_io::LoadedCurve& data) {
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
    if (gaussian_irf_radio->isChecked() && !_gaussian_initialised) _initialise_gaussian_position();
    _update_enabled_states();
    _update_image_response();
    _update_preview();
}

void FitMainWindow::_initialise_gaussian_position() {
    if (!decay_data.has_value() || decay_data->counts.empty()) return;
    const auto& counts = decay_data->counts;
    const auto peak_index = std::max_element(counts.begin(), counts.end()) - counts.begin();  // first on ties
    const std::int64_t peak = peak_index - start_data->value();
    const double dt_value = exact_value(dt);
    const std::int64_t fitted_bins = backend::stop_bin(exact_value(maxtime), dt_value).value_or(0) - start_data->value();
    if (peak < 0 || peak >= fitted_bins) return;
    const double half_width = std::max(25.0, 6.0 * irf_sigma_ns->value() / dt_value);
    const double centre = static_cast<double>(peak);
    offset_irf->setValue(centre);
    offset_search_min->setValue(std::max(0.0, centre - half_width));
    offset_search_max->setValue(std::min(static_cast<double>(fitted_bins - 1), centre + half_width));
    _gaussian_initialised = true;
    _append_log(qstr(velorin::format(
        "Synthetic Gaussian centre initialized from the decay peak: {} bins within the fitted window.\n", peak)));
}

void FitMainWindow::_invalidate_result() {
    result.reset();
    bootstrap_result.reset();
    populations_panel->withdraw_result();
    result_warnings.clear();
    _show_result_warnings();
    _set_result_exports_enabled(false);
    _mark_previous_result(QStringLiteral("Previous result · the input has changed since"));
}

void FitMainWindow::_update_preview() {
    Graph& decay_graph = *input_axes.at(0);
    Graph& irf_graph = *input_axes.at(1);
    decay_graph.clear();
    irf_graph.clear();
    _draw_decay_preview(decay_graph);
    _draw_irf_preview(irf_graph);
    input_panel->canvas->request_redraw();
    alignment_axes->clear();
    _draw_alignment_preview(*alignment_axes);
    alignment_panel->canvas->request_redraw();
}

void FitMainWindow::_draw_alignment_preview(Graph& graph) {
    graph.set_title(QStringLiteral("Decay and IRF"));
    if (!decay_data.has_value() || decay_data->counts.empty()) {
        graph.add_text(0.5, 0.5, QStringLiteral("Load a decay file to begin"));
        return;
    }
    const double dt_value = dt->value();
    const std::vector<double>& decay_counts = decay_data->counts;
    const double width = decay_data->bin_width_ns.value_or(dt_value);
    const double peak = std::max(*std::max_element(decay_counts.begin(), decay_counts.end()), 1.0);
    // Zero counts sit just under one count, as in the decay graph: a log axis cannot show them.
    constexpr double DRAWN_FLOOR = 0.5;

    std::vector<double> x(decay_counts.size());
    std::vector<double> y(decay_counts.size());
    for (std::size_t i = 0; i < decay_counts.size(); ++i) {
        x[i] = static_cast<double>(i) * width;
        y[i] = std::max(decay_counts[i], DRAWN_FLOOR);
    }
    LineStyle decay_style;
    decay_style.color = internal::CHANNEL_COLOURS[0];
    decay_style.width = 1.2;
    decay_style.label = QStringLiteral("decay");
    graph.add_line(x, y, decay_style);

    LineStyle irf_style;
    irf_style.color = internal::GAUSSIAN_COLOUR;
    irf_style.width = 1.2;
    const double start = static_cast<double>(start_data->value());
    const bool gaussian = gaussian_irf_radio->isChecked();
    if (gaussian) {
        // The synthetic IRF sits offset_irf bins after the first analysis bin.
        const double sigma_bins = irf_sigma_ns->value() / dt_value;
        if (sigma_bins > 0.0 && std::isfinite(sigma_bins)) {
            const double centre = start + offset_irf->value();
            const int samples = 400;
            std::vector<double> gx;
            std::vector<double> gy;
            const double record_end = static_cast<double>(decay_counts.size() - 1) * width;
            for (int k = 0; k <= samples; ++k) {
                const double z = -6.0 + 12.0 * k / samples;
                const double t = (centre + z * sigma_bins) * dt_value;
                if (t < 0.0 || t > record_end) continue;  // only where the record is
                gx.push_back(t);
                gy.push_back(std::max(peak * std::exp(-0.5 * z * z), DRAWN_FLOOR));
            }
            irf_style.label = QStringLiteral("synthetic Gaussian IRF (scaled)");
            graph.add_line(gx, gy, irf_style);
        }
    } else if (irf_data.has_value() && !irf_data->counts.empty()) {
        const std::vector<double>& irf_counts = irf_data->counts;
        const double irf_width = irf_data->bin_width_ns.value_or(dt_value);
        const double irf_peak = *std::max_element(irf_counts.begin(), irf_counts.end());
        const double scale = irf_peak > 0.0 ? peak / irf_peak : 1.0;
        std::vector<double> ix(irf_counts.size());
        std::vector<double> iy(irf_counts.size());
        for (std::size_t i = 0; i < irf_counts.size(); ++i) {
            ix[i] = static_cast<double>(i) * irf_width;
            iy[i] = std::max(irf_counts[i] * scale, DRAWN_FLOOR);
        }
        irf_style.label = QStringLiteral("IRF (scaled to the decay's peak)");
        graph.add_line(ix, iy, irf_style);
    }

    const double last_bin_time = static_cast<double>(decay_counts.size() - 1) * width;
    graph.add_vertical_band(start * dt_value, std::min(maxtime->value(), last_bin_time), internal::BAND_COLOUR, 0.14,
                            QStringLiteral("analysis window"));
    if (back->isChecked()) {
        // Background windows count their bins from the first analysis bin; a
        // window reaching past the record is shaded up to its end.
        const auto within = [&](double t) { return std::clamp(t, 0.0, last_bin_time); };
        graph.add_vertical_band(within((start + background_start_bin->value()) * dt_value),
                                within((start + background_stop_bin->value()) * dt_value), internal::CHANNEL_COLOURS[2],
                                0.35, QStringLiteral("decay background"));
        if (!gaussian && irf_data.has_value()) {
            const double shift = auto_offset->isChecked() ? 0.0 : offset_irf->value();
            graph.add_vertical_band(within((start + shift + irf_background_start_bin->value()) * dt_value),
                                    within((start + shift + irf_background_stop_bin->value()) * dt_value),
                                    internal::GAUSSIAN_COLOUR, 0.22, QStringLiteral("IRF background"));
        }
    }
    graph.set_y_scale(Scale::log);
    graph.set_x_label(QStringLiteral("record time (ns)"));
    graph.set_y_label(QStringLiteral("counts / bin"));
    QString title = internal::file_name(decay_data->path);
    if (irf_data.has_value() && !gaussian) title += QStringLiteral(" and ") + internal::file_name(irf_data->path);
    graph.set_title(title);
    graph.show_grid(0.25);
    graph.show_legend(8);
}

void FitMainWindow::_draw_decay_preview(Graph& graph) {
    if (!decay_data.has_value()) {
        graph.add_text(0.5, 0.5, QStringLiteral("Load a decay file to begin"));
        graph.set_title(QStringLiteral("Decay data"));
        return;
    }
    const double dt_value = exact_value(dt);
    const std::vector<histogram_file_io::LoadedCurve> single{*decay_data};
    const std::vector<histogram_file_io::LoadedCurve>& curves = decay_curves.empty() ? single : decay_curves;
    const bool multi = curves.size() > 1;

    for (std::size_t p = 0; p < curves.size(); ++p) {
        const histogram_file_io::LoadedCurve& curve = curves[p];
        const double width = curve.bin_width_ns.value_or(dt_value);
        std::vector<double> x(curve.counts.size());
        std::vector<double> y(curve.counts.size());
        for (std::size_t i = 0; i < curve.counts.size(); ++i) {
            x[i] = static_cast<double>(i) * width;
            y[i] = std::max(curve.counts[i], 0.5);
        }
        const bool selected = curve.curve_index == decay_data->curve_index;
        graph.add_line(x, y, internal::channel_style(p, selected, multi));
    }

    const double own_width = decay_data->bin_width_ns.value_or(dt_value);
    const double last_bin_time = static_cast<double>(decay_data->counts.size() - 1) * own_width;
    graph.add_vertical_band(start_data->value() * dt_value, std::min(exact_value(maxtime), last_bin_time),
                            internal::BAND_COLOUR, 0.14, QStringLiteral("analysis window"));

    graph.set_y_scale(Scale::log);
    graph.set_x_label(QStringLiteral("record time (ns)"));
    graph.set_y_label(QStringLiteral("counts / bin"));
    QString title = internal::file_name(decay_data->path);
    if (multi) title += qstr(velorin::format(" - selected channel {}", decay_data->curve_index + 1));
    graph.set_title(title);
    graph.show_grid(0.25);
    graph.show_legend(8);
}

void FitMainWindow::_draw_irf_preview(Graph& graph) {
    const double dt_value = exact_value(dt);
    if (gaussian_irf_radio->isChecked()) {
        const std::int64_t n =
            std::max<std::int64_t>(0, backend::stop_bin(exact_value(maxtime), dt_value).value_or(0) - start_data->value());
        if (n > 0) {
            const double centre = offset_irf->value();
            const double sigma_bins = irf_sigma_ns->value() / dt_value;
            const auto gaussian = [&](double b) {
                if (!(sigma_bins > 0.0)) return 0.0;  // a zero sigma (the box allows it) has no shape to draw
                const double z = (b - centre) / sigma_bins;
                return std::exp(-0.5 * z * z);
            };
            std::vector<double> bins;
            if (n <= internal::GAUSSIAN_PREVIEW_FULL_BINS) {
                bins.resize(static_cast<std::size_t>(n));
                for (std::int64_t b = 0; b < n; ++b) bins[static_cast<std::size_t>(b)] = static_cast<double>(b);
            } else {
                const double half = 0.5 * static_cast<double>(internal::GAUSSIAN_PREVIEW_FULL_BINS);
                const double from = std::clamp(std::floor(centre - half), 0.0, static_cast<double>(n - 1));
                const double to = std::clamp(std::ceil(centre + half), 0.0, static_cast<double>(n - 1));
                bins.push_back(0.0);
                for (double b = std::max(from, 1.0); b <= to && b < static_cast<double>(n - 1); b += 1.0) bins.push_back(b);
                bins.push_back(static_cast<double>(n - 1));
            }
            std::vector<double> x(bins.size());
            std::vector<double> g(bins.size());
            double largest = 0.0;
            for (std::size_t i = 0; i < bins.size(); ++i) {
                x[i] = bins[i] * dt_value;
                g[i] = gaussian(bins[i]);
                largest = std::max(largest, g[i]);
            }
            if (largest > 0.0)
                for (double& v : g) v /= largest;
            LineStyle style;
            style.color = internal::GAUSSIAN_COLOUR;
            style.width = 1.2;
            graph.add_line(x, g, style);
            graph.set_title(qstr(velorin::format("Synthetic Gaussian IRF · σ={:g} ns · centre={:g} bins",
                                                           irf_sigma_ns->value(), centre)));
            if (std::none_of(g.begin(), g.end(), [](double v) { return v > 1e-12; }))
                graph.add_text(0.5, 0.5, QStringLiteral("Gaussian centre is outside the fit window"));
        } else {
            graph.add_text(0.5, 0.5, QStringLiteral("The selected analysis window is empty"));
        }
    } else if (!irf_data.has_value()) {
        graph.add_text(0.5, 0.5, QStringLiteral("Load an experimental IRF or choose a synthetic Gaussian"));
        graph.set_title(QStringLiteral("Instrument response function"));
    } else {
        const std::vector<histogram_file_io::LoadedCurve> single{*irf_data};
        const std::vector<histogram_file_io::LoadedCurve>& curves = irf_curves.empty() ? single : irf_curves;
        const bool multi = curves.size() > 1;
        for (std::size_t p = 0; p < curves.size(); ++p) {
            const histogram_file_io::LoadedCurve& curve = curves[p];
            const double width = curve.bin_width_ns.value_or(dt_value);
            const double largest =
                std::max(curve.counts.empty() ? 0.0 : *std::max_element(curve.counts.begin(), curve.counts.end()), 1.0);
            std::vector<double> x(curve.counts.size());
            std::vector<double> y(curve.counts.size());
            for (std::size_t i = 0; i < curve.counts.size(); ++i) {
                x[i] = static_cast<double>(i) * width;
                y[i] = curve.counts[i] / largest;
            }
            const bool selected = curve.curve_index == irf_data->curve_index;
            graph.add_line(x, y, internal::channel_style(p, selected, multi));
        }
        QString title = internal::file_name(irf_data->path);
        if (multi) title += qstr(velorin::format(" - selected channel {}", irf_data->curve_index + 1));
        graph.set_title(title);
        graph.set_y_label(QStringLiteral("normalized counts"));
        if (multi) graph.show_legend(8);
    }
    graph.set_x_label(QStringLiteral("time (ns)"));
    graph.show_grid(0.25);
}

}  // namespace velorin::gui
