// SPDX-License-Identifier: MIT
// A main window for tests: a clean settings store, dialogs answered by the
// test (the next file to open, recorded boxes), and small histogram files.
#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QFile>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>

#include "gui/fit_main_window.h"
#include "gui/qt_test_app.h"
#include "histogram_file_io/histogram_writers.h"

namespace velorin::test {

struct RecordedBox {
    QString kind;  // "information", "warning", "critical"
    QString title;
    QString text;
};

class WindowHarness {
public:
    WindowHarness() {
        qt_application();
        QSettings settings(gui::SETTINGS_ORGANISATION, gui::SETTINGS_APPLICATION);
        settings.clear();
        // Tests set their windows up by hand; the one that checks the suggestion
        // on load switches it back on.
        settings.setValue(QLatin1String(gui::SUGGEST_ON_LOAD_KEY), false);
    }

    // A window whose dialogs are answered from this harness.
    std::unique_ptr<gui::FitMainWindow> make_window() {
        gui::Dialogs d;
        d.open_file = [this](QWidget*, const QString& caption, const QString& start, const QString& filter) {
            captions.push_back(caption);
            starts.push_back(start);
            filters.push_back(filter);
            if (next_files.empty()) return QString();
            QString path = next_files.front();
            next_files.pop_front();
            return path;
        };
        d.save_file = [this](QWidget*, const QString& caption, const QString& start, const QString&) {
            save_captions.push_back(caption);
            save_starts.push_back(start);
            if (next_saves.empty()) return QString();
            QString path = next_saves.front();
            next_saves.pop_front();
            return path;
        };
        d.folder = [](QWidget*, const QString&, const QString&) { return QString(); };
        const auto recorder = [this](QString kind) {
            return [this, kind](QWidget*, const QString& title, const QString& text) {
                boxes.push_back({kind, title, text});
            };
        };
        d.information = recorder("information");
        d.warning = recorder("warning");
        d.critical = recorder("critical");
        d.question = [](QWidget*, const QString&, const QString&) { return false; };
        d.confirm = [this](QWidget*, const QString& title, const QString& text) {
            confirmations.push_back(title + QStringLiteral(": ") + text);
            return confirm_answer;
        };
        return std::make_unique<gui::FitMainWindow>(d);
    }

    // Writes a file into the scratch folder and returns its path.
    QString phu(const std::string& name, const std::vector<histogram_file_io::HistogramCurve>& curves) {
        const auto path = folder_path() / name;
        histogram_file_io::write_phu(path, curves, "MultiHarp 150");
        return QString::fromStdString(path.string());
    }
    QString phd(const std::string& name, const histogram_file_io::HistogramCurve& curve) {
        const auto path = folder_path() / name;
        histogram_file_io::write_phd(path, curve);
        return QString::fromStdString(path.string());
    }
    QString text_file(const std::string& name, const std::string& content) {
        const QString path = QString::fromStdString((folder_path() / name).string());
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content.data(), static_cast<qint64>(content.size()));
        return path;
    }
    std::filesystem::path folder_path() const { return std::filesystem::canonical(folder.path().toStdString()); }

    static QStringList log_lines(const gui::FitMainWindow& window) {
        return window.log_view->toPlainText().split('\n');
    }

    QStringList confirmations;  // the "Don't ask again" questions asked
    gui::Dialogs::Confirmation confirm_answer{true, false};
    std::deque<QString> next_files;
    std::deque<QString> next_saves;  // answers of the save dialogs (none: cancelled)
    QStringList save_captions;
    QStringList save_starts;
    QStringList captions;
    QStringList starts;
    QStringList filters;
    std::vector<RecordedBox> boxes;
    QTemporaryDir folder;
};

// A curve with a single peak: `peak_counts` at `peak_bin`, decaying after it, 1 elsewhere.
inline histogram_file_io::HistogramCurve peaked_curve(std::size_t bins, std::size_t peak_bin, double peak_counts,
                                                      double bin_width_ns) {
    histogram_file_io::HistogramCurve curve;
    curve.bin_width_ns = bin_width_ns;
    curve.counts.assign(bins, 1.0);
    for (std::size_t i = peak_bin; i < bins; ++i)
        curve.counts[i] = std::max(1.0, std::floor(peak_counts * std::exp(-double(i - peak_bin) / 40.0)));
    return curve;
}

}  // namespace velorin::test
