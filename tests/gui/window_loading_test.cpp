// SPDX-License-Identifier: MIT
// Loading through the window's own load path (the open dialog answered with a
// path), channel choice, adoption of bin width and record length, the
// synthetic Gaussian placement and the preview read back from the graphs.
#include <filesystem>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <gtest/gtest.h>

#include "gui/graph.h"
#include "gui/input_preview.h"
#include "gui/plot_panel.h"
#include "gui/results_view.h"
#include "gui/window_support.h"

using velorin::gui::Graph;
using velorin::gui::Scale;
using velorin::histogram_file_io::HistogramCurve;
using velorin::test::peaked_curve;
using velorin::test::WindowHarness;

namespace {

// Line labels come first and band labels after them, so expected lists put the channel traces
// before "analysis window".
QStringList labels_of(const Graph& graph) {
    QStringList labels;
    for (const auto& line : graph.lines()) labels << line.style.label;
    for (const auto& band : graph.bands()) labels << band.label;
    return labels;
}

QStringList notes_of(const Graph& graph) {
    QStringList notes;
    for (const auto& text : graph.texts()) {
        // Every note is expected at the graph's centre, (0.5, 0.5); these checks are non-fatal, so
        // a misplaced note fails the test but is still collected and returned.
        EXPECT_DOUBLE_EQ(text.x, 0.5);
        EXPECT_DOUBLE_EQ(text.y, 0.5);
        notes << text.text;
    }
    return notes;
}

// Each test gets its own WindowHarness, whose constructor clears the settings store and turns off
// the suggestion on load, so queues, captions and recorded boxes all start empty.
class WindowLoadingTest : public ::testing::Test {
protected:
    // A decay loaded through the Load button, with the dialog answering `path`.
    void load_decay(velorin::gui::FitMainWindow& window, const QString& path) {
        // The harness's open-file answer pops the front of next_files, so queuing one path makes
        // the click below load exactly that path; with nothing queued the dialog reads as
        // cancelled.
        harness.next_files.push_back(path);
        window.load_decay_button->click();
        // The checks that follow read decay_data, the curves and the log, so they run only after
        // this wait.
        window.wait_for_loads();
    }
    // Same as load_decay, but through the IRF button, so the file fills the IRF slot and the IRF
    // selector.
    void load_irf(velorin::gui::FitMainWindow& window, const QString& path) {
        harness.next_files.push_back(path);
        window.load_irf_button->click();
        window.wait_for_loads();
    }
    WindowHarness harness;
};

// Before any load, both preview graphs hold only a centred placeholder note. The two clicks then
// run with nothing queued, so the dialog returns an empty path.
TEST_F(WindowLoadingTest, EmptyPreviewAndCancelledDialogChangeNothing) {
    auto window = harness.make_window();
    const Graph& decay = window->preview->separate_graph(0);
    const Graph& irf = window->preview->separate_graph(1);
    EXPECT_EQ(notes_of(decay), QStringList{"Load a decay file to begin"});
    EXPECT_EQ(decay.title(), "Decay data");
    EXPECT_TRUE(decay.lines().empty());
    EXPECT_EQ(notes_of(irf), QStringList{"Load an experimental IRF or choose a synthetic Gaussian"});
    EXPECT_EQ(irf.title(), "Instrument response function");
    EXPECT_EQ(irf.x_label(), "time (ns)");
    EXPECT_EQ(irf.grid_opacity(), 0.25);

    // The log as it was before the cancelled dialogs, compared at the end to show that they add no
    // line.
    const QString log = window->log_view->toPlainText();
    window->load_decay_button->click();  // the dialog is cancelled
    // captions gets one entry per dialog opened, in call order: index 0 is the decay click and
    // index 1 the IRF click.
    EXPECT_EQ(harness.captions.value(0), "Load decay data");
    window->load_irf_button->click();
    EXPECT_EQ(harness.captions.value(1), "Load experimental IRF");
    EXPECT_FALSE(window->decay_data.has_value());
    EXPECT_EQ(window->log_view->toPlainText(), log);
    // No box was recorded, so an empty answer is not reported as an error.
    EXPECT_TRUE(harness.boxes.empty());
}

TEST_F(WindowLoadingTest, FourCurvePhuFillsTheSelectorAndEmphasisesTheChosenChannel) {
    auto window = harness.make_window();
    std::vector<HistogramCurve> curves;
    // Curve c peaks at bin 300 + 10c with 1000(c + 1) counts at 0.128 ns per bin. For example,
    // curve 3 peaks at bin 330 with 4000 counts, so the channels differ in both position and
    // height.
    for (int c = 0; c < 4; ++c) curves.push_back(peaked_curve(2000, 300 + 10 * c, 1000.0 * (c + 1), 0.128));
    const QString path = harness.phu("four.phu", curves);
    load_decay(*window, path);

    ASSERT_EQ(window->decay_curves.size(), 4u);
    ASSERT_EQ(window->decay_channel_selector->count(), 4);
    for (int i = 0; i < 4; ++i) {
        // Display numbering is one-based, while the item data keeps the zero-based curve index:
        // entry 0 reads "Channel 1 (curve 0)" and carries 0.
        EXPECT_EQ(window->decay_channel_selector->itemText(i), QStringLiteral("Channel %1 (curve %2)").arg(i + 1).arg(i));
        EXPECT_EQ(window->decay_channel_selector->itemData(i).toInt(), i);
    }
    EXPECT_FALSE(window->decay_channel_row->isHidden());
    // A fresh load selects the first channel, shown as 1/4.
    EXPECT_TRUE(window->decay_metadata->text().endsWith("    selected channel: 1/4"));
    // Counts carry thousands separators, and the bin count declared in the header is shown beside
    // the bins actually read.
    EXPECT_EQ(window->decay_metadata->text(),
              "Format: MultiHarp 150 PHU    bins: 2,000 (declared 2,000)    bin width: 0.128 ns    selected channel: 1/4");
    EXPECT_EQ(window->decay_path->text(), path);
    EXPECT_EQ(window->decay_path->toolTip(), path);
    // The loaded file's folder is remembered both on the window and under last_directory in the
    // settings store, which the harness cleared beforehand.
    EXPECT_EQ(window->last_directory, harness.folder.path());
    EXPECT_EQ(QSettings(velorin::gui::SETTINGS_ORGANISATION, velorin::gui::SETTINGS_APPLICATION)
                  .value("last_directory").toString(),
              harness.folder.path());
    const QStringList log = WindowHarness::log_lines(*window);
    EXPECT_TRUE(log.contains("Loaded decay: four.phu (MultiHarp 150 PHU; 4 curve(s); 2,000 bins)."));
    // A filter size of zero converts to false, so this expects no matching log line.
    EXPECT_FALSE(log.filter("Selected decay PHU channel").size());  // the first load announces no channel
    EXPECT_FALSE(log.filter("Bin width set").size());                // 0.128 equals dt

    const Graph& decay = window->preview->separate_graph(0);
    // The four channel traces come before the band. Only the chosen one carries the "(selected)"
    // suffix.
    EXPECT_EQ(labels_of(decay), (QStringList{"Ch 1 (selected)", "Ch 2", "Ch 3", "Ch 4", "analysis window"}));
    EXPECT_EQ(decay.legend_labels(), labels_of(decay));
    // The selected trace is drawn at width 1.5 and full opacity; the others are drawn at 0.75 and
    // half opacity.
    EXPECT_DOUBLE_EQ(decay.lines()[0].style.width, 1.5);
    EXPECT_DOUBLE_EQ(decay.lines()[0].style.opacity, 1.0);
    EXPECT_DOUBLE_EQ(decay.lines()[1].style.width, 0.75);
    EXPECT_DOUBLE_EQ(decay.lines()[1].style.opacity, 0.5);
    EXPECT_EQ(decay.lines()[2].style.color, QColor("#5f7253"));
    EXPECT_EQ(decay.title(), "four.phu - selected channel 1");
    // The decay preview uses a logarithmic y axis; the IRF preview further down is linear.
    EXPECT_EQ(decay.y_scale(), Scale::log);
    EXPECT_EQ(decay.x_label(), "record time (ns)");
    EXPECT_EQ(decay.y_label(), "counts / bin");
    EXPECT_EQ(decay.legend_font_size(), 8.0);
    // Counts below 0.5 are drawn at 0.5 so the log scale keeps them.
    EXPECT_DOUBLE_EQ(decay.lines()[0].x[3], 3 * 0.128);
    ASSERT_EQ(decay.bands().size(), 1u);
    // The band starts at the start bin 100, 100 × 0.128 = 12.8 ns, and ends at the last bin of the
    // 2000, 1999 × 0.128 = 255.872 ns.
    EXPECT_DOUBLE_EQ(decay.bands()[0].x_from, 100 * 0.128);
    EXPECT_DOUBLE_EQ(decay.bands()[0].x_to, 1999 * 0.128);  // the trace ends before maxtime
    EXPECT_DOUBLE_EQ(decay.bands()[0].opacity, 0.14);
    EXPECT_EQ(decay.bands()[0].color, QColor("#728a9e"));

    // Picking the third entry announces it and withdraws any result.
    window->save_all_npz_action->setEnabled(true);
    // These controls are switched on by hand first, so the checks below show that the channel
    // change itself turns them off.
    window->results->export_npz_button()->setEnabled(true);
    window->results->fit_panel()->set_scale_controls_enabled(true);
    // setCurrentIndex emits the combo box's change signal, so this acts like a pick in the
    // interface.
    window->decay_channel_selector->setCurrentIndex(2);
    EXPECT_EQ(window->decay_data->curve_index, 2);
    EXPECT_TRUE(WindowHarness::log_lines(*window).contains("Selected decay PHU channel 3 (curve 2)."));
    EXPECT_FALSE(window->result.has_value());
    EXPECT_FALSE(window->save_all_npz_action->isEnabled());
    EXPECT_FALSE(window->results->export_npz_button()->isEnabled());
    EXPECT_FALSE(window->results->fit_panel()->axis_selector->isEnabled());
    // The same Graph reference now holds the redrawn preview, with the emphasis moved to the third
    // trace.
    EXPECT_EQ(labels_of(decay), (QStringList{"Ch 1", "Ch 2", "Ch 3 (selected)", "Ch 4", "analysis window"}));
    EXPECT_EQ(decay.title(), "four.phu - selected channel 3");
    EXPECT_TRUE(window->decay_metadata->text().endsWith("selected channel: 3/4"));

    // The same file as IRF: its own selector, which follows the decay's channel;
    // curves normalised to their maxima; linear scales.
    load_irf(*window, path);
    // The IRF has its own row, shown because this file holds four curves.
    EXPECT_FALSE(window->irf_channel_row->isHidden());
    const Graph& irf = window->preview->separate_graph(1);
    EXPECT_EQ(irf.legend_labels(), (QStringList{"Ch 1", "Ch 2", "Ch 3 (selected)", "Ch 4"}));
    EXPECT_EQ(irf.title(), "four.phu - selected channel 3");
    // At load, the IRF selector starts on the decay's current channel, index 2, not on the first.
    EXPECT_EQ(window->irf_channel_selector->currentIndex(), 2);
    EXPECT_EQ(irf.y_label(), "normalized counts");
    EXPECT_EQ(irf.y_scale(), Scale::linear);
    // Each IRF trace is divided by its own maximum, so the fourth curve's 4000-count peak becomes
    // exactly 1.0.
    EXPECT_DOUBLE_EQ(*std::max_element(irf.lines()[3].y.begin(), irf.lines()[3].y.end()), 1.0);
    // Until an IRF channel is picked by hand, a decay change moves the IRF's curve_index and its
    // selector along with it.
    window->decay_channel_selector->setCurrentIndex(0);
    EXPECT_EQ(window->irf_data->curve_index, 0);
    EXPECT_EQ(window->irf_channel_selector->currentIndex(), 0);

    // Once the user picks an IRF channel, it stays when the decay's changes.
    window->irf_channel_selector->setCurrentIndex(1);
    // An IRF pick is logged with the one-based channel and the zero-based curve, in the same form
    // as a decay pick.
    EXPECT_TRUE(WindowHarness::log_lines(*window).contains("Selected IRF PHU channel 2 (curve 1)."));
    EXPECT_EQ(window->decay_data->curve_index, 0);  // the decay keeps its channel
    window->decay_channel_selector->setCurrentIndex(3);
    EXPECT_EQ(window->decay_data->curve_index, 3);
    // After the hand pick, the decay change to index 3 leaves the IRF on curve 1.
    EXPECT_EQ(window->irf_data->curve_index, 1);
    EXPECT_EQ(window->irf_channel_selector->currentIndex(), 1);
}

// With one curve, the selector still holds one entry but its row is hidden. The legend shows only
// the band, and the title and metadata leave out any channel.
TEST_F(WindowLoadingTest, SingleCurveFileHidesTheRowAndLabelsOnlyTheBand) {
    auto window = harness.make_window();
    load_decay(*window, harness.phu("one.phu", {peaked_curve(3000, 400, 5000, 0.128)}));
    EXPECT_TRUE(window->decay_channel_row->isHidden());
    EXPECT_EQ(window->decay_channel_selector->count(), 1);
    const Graph& decay = window->preview->separate_graph(0);
    EXPECT_EQ(decay.legend_labels(), QStringList{"analysis window"});
    EXPECT_EQ(decay.title(), "one.phu");
    EXPECT_FALSE(window->decay_metadata->text().contains("selected channel"));
}

// Every reader that gives several curves offers the choice, not only PHU: the
// PHD sample's curve 1 is its weakest, and a PTU's second routing channel or a
// THD's other curves could not be picked before.
TEST_F(WindowLoadingTest, EveryMultiCurveFormatOffersTheCurveSelector) {
    // Instrument samples are read from VELORIN_TEST_DATA_DIR/real; the synthetic cases are written
    // into the harness folder.
    const std::filesystem::path real = std::filesystem::path(VELORIN_TEST_DATA_DIR) / "real";
    struct Case {
        const char* format;
        QString path;
        // The number of entries the selector must offer; a count of 1 also means the row must be
        // hidden.
        int curves;
    };
    std::vector<HistogramCurve> four;
    for (int c = 0; c < 4; ++c) four.push_back(peaked_curve(2000, 300 + 10 * c, 1000.0 * (c + 1), 0.128));
    const Case cases[] = {
        {"PHU, four curves", harness.phu("four.phu", four), 4},
        {"PHU, one curve", harness.phu("one.phu", {four[0]}), 1},
        {"PHD, seven curves", QString::fromStdString((real / "picoharp_v20_sample.phd").string()), 7},
        {"PHD, one curve", harness.phd("one.phd", four[1]), 1},
        {"THD, four curves", QString::fromStdString((real / "thd" / "timeharp200_nile_blue_glycerol.thd").string()), 4},
        {"PTU, two routing channels", QString::fromStdString((real / "ptu" / "hydraharp_v1_t3.ptu").string()), 2},
        {"multi-column ASCII, four curves", QString::fromStdString((real / "aAS_TEST3_RH80.dat").string()), 4},
        {"two-column ASCII", harness.text_file("two.txt", "0 1\n0.1 5\n0.2 3\n0.3 2\n"), 1},
    };
    // Each case is loaded once as decay and once as IRF, each time in a new window, so no
    // selection carries over between loads.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        for (const bool decay : {true, false}) {
            auto window = harness.make_window();
            decay ? load_decay(*window, c.path) : load_irf(*window, c.path);
            // boxes belongs to the harness and is shared by every window in this test. A loader
            // error in any earlier case therefore also stops the test here, printing the first
            // box's message.
            ASSERT_TRUE(harness.boxes.empty()) << harness.boxes.front().text.toStdString();
            QComboBox* selector = decay ? window->decay_channel_selector : window->irf_channel_selector;
            QWidget* row = decay ? window->decay_channel_row : window->irf_channel_row;
            EXPECT_EQ(selector->count(), c.curves);
            EXPECT_EQ(row->isHidden(), c.curves == 1);
            // A one-curve file leaves nothing to choose, so only the count and the hidden row are
            // checked.
            if (c.curves == 1) continue;
            // The last curve can be chosen and is the one then used.
            selector->setCurrentIndex(c.curves - 1);
            // This binds to the optional itself, so has_value is read after the pick has been
            // handled.
            const auto& chosen = decay ? window->decay_data : window->irf_data;
            ASSERT_TRUE(chosen.has_value());
            EXPECT_EQ(chosen->curve_index, c.curves - 1);
        }
    }
}

TEST_F(WindowLoadingTest, DifferentBinWidthAdoptsDtAndLimitsTheRecordStop) {
    auto window = harness.make_window();
    load_decay(*window, harness.phd("fine.phd", peaked_curve(65536, 2000, 20000, 0.004)));
    // Later comparisons use this read-back width, with tolerances, rather than the literal 0.004.
    const double width = *window->decay_data->bin_width_ns;  // 0.004 as a 32-bit float
    EXPECT_NEAR(window->dt->value(), width, 1e-9);
    // maxtime becomes the trace length, 65536 × 0.004 = 262.144 ns, the same value as in the
    // logged limit.
    EXPECT_NEAR(window->maxtime->value(), 65536 * width, 1e-6);
    const QStringList log = WindowHarness::log_lines(*window);
    EXPECT_TRUE(log.contains("Bin width set from decay input: 0.004 ns/bin."));
    EXPECT_TRUE(log.contains("Record stop time limited to the loaded trace: 262.144 ns."));
    EXPECT_TRUE(log.contains("Loaded decay: fine.phd (PicoHarp 300 PHD; 1 curve(s); 65,536 bins)."));

    // A second load of the same width logs no bin-width line; maxtime is only ever lowered.
    window->maxtime->setValue(100.0);
    // The existing bin-width lines are counted so the next load can be shown to add none.
    const int before = WindowHarness::log_lines(*window).filter("Bin width set").size();
    load_decay(*window, harness.phd("fine2.phd", peaked_curve(65536, 2000, 20000, 0.004)));
    EXPECT_EQ(WindowHarness::log_lines(*window).filter("Bin width set").size(), before);
    // The second trace, 262.144 ns long, would allow more than the 100 ns set by hand, yet maxtime
    // stays at 100.
    EXPECT_DOUBLE_EQ(window->maxtime->value(), 100.0);

    // An IRF of another width is flagged against the current dt.
    load_irf(*window, harness.phd("irf.phd", peaked_curve(4096, 100, 500, 0.128)));
    // The IRF's 0.128 ns width is compared with the current dt of 0.004 ns, which gives exactly
    // one warning. The IRF load does not change dt.
    EXPECT_EQ(WindowHarness::log_lines(*window)
                  .filter("WARNING: selected IRF bin width (0.128 ns) differs from the selected dt (0.004 ns).")
                  .size(),
              1);
}

// A 50-bin trace is shorter than the start bin of 100 seen in the Gaussian tests, so the start
// moves to 49, the last index of the trace.
TEST_F(WindowLoadingTest, ShortDecayPullsTheFirstAnalysisBinInside) {
    auto window = harness.make_window();
    HistogramCurve curve = peaked_curve(50, 10, 100, 0.128);
    load_decay(*window, harness.phu("short.phu", {curve}));
    EXPECT_EQ(window->start_data->value(), 49);
}

TEST_F(WindowLoadingTest, GenericFileWithATimeOriginAndMarkerFileWithoutBinWidth) {
    auto window = harness.make_window();
    std::string generic = "time_ns\tcounts\n";
    // Times run from 2.5 ns in steps of 0.128 ns. The counts are 3 everywhere except 900 at row
    // 200.
    for (int i = 0; i < 400; ++i) generic += std::to_string(2.5 + 0.128 * i) + "\t" + std::to_string(i == 200 ? 900 : 3) + "\n";
    load_decay(*window, harness.text_file("generic.txt", generic));
    ASSERT_TRUE(window->decay_data.has_value()) << window->log_view->toPlainText().toStdString();
    // The first time value is taken as the origin and reported both in the log and at the end of
    // the metadata.
    EXPECT_TRUE(WindowHarness::log_lines(*window).contains("Generic time origin 2.5 ns is treated as fit time zero."));
    EXPECT_TRUE(window->decay_metadata->text().endsWith("    source time origin: 2.5 ns"));

    // A marker export without a bin width leaves dt and maxtime alone.
    window->dt->setValue(0.25);
    window->maxtime->setValue(500.0);
    // This marker-style text gives a header with 300 channels per curve, then one count per line,
    // with no time column.
    std::string marker = "#channels per curve\n300\n#counts\n";
    for (int i = 0; i < 300; ++i) marker += std::to_string(i == 150 ? 800 : 2) + "\n";
    load_decay(*window, harness.text_file("marker.dat", marker));
    ASSERT_FALSE(window->decay_data->bin_width_ns.has_value()) << window->decay_metadata->text().toStdString();
    EXPECT_DOUBLE_EQ(window->dt->value(), 0.25);
    EXPECT_DOUBLE_EQ(window->maxtime->value(), 500.0);
    // A missing width is shown as a dash in the metadata.
    EXPECT_TRUE(window->decay_metadata->text().endsWith("bin width: —"));
    // The preview falls back to dt for the time axis.
    EXPECT_DOUBLE_EQ(window->preview->separate_graph(0).lines()[0].x[4], 4 * 0.25);
}

TEST_F(WindowLoadingTest, BrokenFileShowsTheLoaderMessageAndChangesNothing) {
    auto window = harness.make_window();
    load_decay(*window, harness.phu("good.phu", {peaked_curve(1000, 200, 100, 0.128)}));
    const auto before_path = window->decay_path->text();
    const auto before_meta = window->decay_metadata->text();
    // Snapshots of the successful load, compared after the failed one to show that nothing was
    // replaced.
    const double before_dt = window->dt->value();

    // The content is plain text under a .phd name, so reading it as a histogram fails.
    const QString broken = harness.text_file("broken.phd", "not a histogram at all");
    load_decay(*window, broken);
    ASSERT_EQ(harness.boxes.size(), 1u);
    EXPECT_EQ(harness.boxes[0].kind, "critical");
    EXPECT_EQ(harness.boxes[0].title, "Cannot load decay");
    // The box text begins with the path and ": ", and the same text is logged after "ERROR loading
    // decay: ".
    EXPECT_TRUE(harness.boxes[0].text.startsWith(broken + ": ")) << harness.boxes[0].text.toStdString();
    EXPECT_TRUE(WindowHarness::log_lines(*window).contains("ERROR loading decay: " + harness.boxes[0].text));
    EXPECT_EQ(window->decay_path->text(), before_path);
    EXPECT_EQ(window->decay_metadata->text(), before_meta);
    // decay_curves still holds the single curve of good.phu.
    EXPECT_EQ(window->decay_curves.size(), 1u);
    EXPECT_DOUBLE_EQ(window->dt->value(), before_dt);

    // This path in the scratch folder was never written, so the IRF load fails. The harness keeps
    // the earlier box, so the count becomes two.
    load_irf(*window, harness.folder.filePath("missing.phd"));
    ASSERT_EQ(harness.boxes.size(), 2u);
    EXPECT_EQ(harness.boxes[1].title, "Cannot load IRF");
    EXPECT_TRUE(WindowHarness::log_lines(*window).contains("ERROR loading IRF: " + harness.boxes[1].text));
    EXPECT_FALSE(window->irf_data.has_value());
}

TEST_F(WindowLoadingTest, SyntheticGaussianIsPlacedAtTheDecayPeakOnce) {
    auto window = harness.make_window();
    // Peak at raw bin 300, start 100, window of 1000 bins.
    window->maxtime->setValue(1100 * 0.128);
    // The peak at bin 300 with start bin 100 puts it 200 bins into the window. A maxtime of 1100 ×
    // 0.128 ns makes that window 1000 bins long.
    load_decay(*window, harness.phu("peak.phu", {peaked_curve(4000, 300, 5000, 0.128)}));
    ASSERT_EQ(window->start_data->value(), 100);
    window->gaussian_irf_radio->setChecked(true);
    EXPECT_TRUE(window->_gaussian_initialised);
    // The centre is the peak minus the start: 300 − 100 = 200 bins.
    EXPECT_DOUBLE_EQ(window->offset_irf->value(), 200.0);
    // The search range is the centre ± 25 bins here: 175 to 225.
    EXPECT_DOUBLE_EQ(window->offset_search_min->value(), 175.0);  // 6 σ / dt ≈ 11.7 < 25
    EXPECT_DOUBLE_EQ(window->offset_search_max->value(), 225.0);
    EXPECT_EQ(WindowHarness::log_lines(*window)
                  .filter("Synthetic Gaussian centre initialized from the decay peak: 200 bins within the fitted window.")
                  .size(),
              1);

    const Graph& irf = window->preview->separate_graph(1);
    ASSERT_EQ(irf.lines().size(), 1u);
    // There is one point per bin of the 1000-bin window, and the value at index 200, the centre,
    // is exactly 1.0.
    EXPECT_EQ(irf.lines()[0].x.size(), 1000u);
    EXPECT_DOUBLE_EQ(irf.lines()[0].y[200], 1.0);
    EXPECT_DOUBLE_EQ(irf.lines()[0].style.width, 1.2);
    EXPECT_EQ(irf.lines()[0].style.color, QColor("#7b4f38"));
    EXPECT_EQ(irf.title(), "Synthetic Gaussian IRF · σ=0.25 ns · centre=200 bins");
    // No placeholder note is shown while a curve is drawn.
    EXPECT_TRUE(irf.texts().empty());

    // Switching away and back does not move a placed centre; a user edit stays.
    window->offset_irf->setValue(150.0);
    // Going back to the real IRF and then to the Gaussian again must not re-place the centre,
    // since _gaussian_initialised is already set.
    window->real_irf_radio->setChecked(true);
    window->gaussian_irf_radio->setChecked(true);
    EXPECT_DOUBLE_EQ(window->offset_irf->value(), 150.0);

    // A centre far outside the window leaves nothing to draw; an empty window says so.
    window->offset_irf->setValue(-5000.0);
    // A centre at −5000 bins lies so far before the window that no point is drawn, so the
    // placeholder note appears instead.
    EXPECT_EQ(notes_of(irf), QStringList{"Gaussian centre is outside the fit window"});
    // 50 × 0.128 = 6.4 ns ends before the start bin 100 (12.8 ns), so the window holds no bins.
    window->maxtime->setValue(50 * 0.128);
    EXPECT_EQ(notes_of(irf), QStringList{"The selected analysis window is empty"});
    EXPECT_TRUE(irf.title().isEmpty());
    EXPECT_TRUE(irf.lines().empty());
}

TEST_F(WindowLoadingTest, GaussianPlacementWaitsWhenThePeakIsOutsideTheWindow) {
    auto window = harness.make_window();
    // The peak at bin 50 lies before start bin 100, so it cannot be placed inside the window.
    load_decay(*window, harness.phu("early.phu", {peaked_curve(4000, 50, 5000, 0.128)}));  // peak before start 100
    const QString log = window->log_view->toPlainText();
    window->gaussian_irf_radio->setChecked(true);
    EXPECT_FALSE(window->_gaussian_initialised);
    // offset_irf keeps its starting value, and the unchanged log shows that no placement line was
    // written.
    EXPECT_DOUBLE_EQ(window->offset_irf->value(), -3.024);
    EXPECT_EQ(window->log_view->toPlainText(), log);
    // Moving the window start before the peak lets the next switch place it.
    window->start_data->setValue(0);
    // With start 0, the peak is 50 bins into the window. Since _gaussian_initialised is still
    // false, this switch places the centre there.
    window->real_irf_radio->setChecked(true);
    window->gaussian_irf_radio->setChecked(true);
    EXPECT_TRUE(window->_gaussian_initialised);
    EXPECT_DOUBLE_EQ(window->offset_irf->value(), 50.0);
}

TEST_F(WindowLoadingTest, HugeSyntheticWindowIsDrawnWithoutAllocatingEveryBin) {
    auto window = harness.make_window();
    window->gaussian_irf_radio->setChecked(true);
    window->dt->setValue(1e-6);
    // 1e9 ns at 1e-6 ns per bin gives 1e15 bins, far too many to hold one point each.
    window->maxtime->setValue(1e9);  // 1e15 bins
    window->offset_irf->setValue(5000.0);
    const Graph& irf = window->preview->separate_graph(1);
    ASSERT_EQ(irf.lines().size(), 1u);
    // The drawn line stays under 300,000 points while still reaching 1.0 at its peak.
    EXPECT_LT(irf.lines()[0].x.size(), 300000u);
    EXPECT_DOUBLE_EQ(*std::max_element(irf.lines()[0].y.begin(), irf.lines()[0].y.end()), 1.0);
    EXPECT_TRUE(irf.texts().empty());
}

TEST_F(WindowLoadingTest, RealFixturesLoadWithTheirHeaderBinWidths) {
    const std::string decay = std::string(VELORIN_FIXTURES_DIR) + "/c153_etoh_2mhz_440nm_4ps.phd";
    const std::string irf = std::string(VELORIN_FIXTURES_DIR) + "/c153_etoh_irf_2mhz_440nm_4ps.phd";
    // The test is skipped when either file is absent, so checkouts without instrument files still
    // pass.
    if (!std::filesystem::exists(decay) || !std::filesystem::exists(irf))
        GTEST_SKIP() << "real instrument files not present in " << VELORIN_FIXTURES_DIR;
    auto window = harness.make_window();
    load_decay(*window, QString::fromStdString(decay));
    load_irf(*window, QString::fromStdString(irf));
    ASSERT_TRUE(window->decay_data.has_value());
    ASSERT_TRUE(window->irf_data.has_value());
    // dt is taken from the decay header's width.
    EXPECT_NEAR(window->dt->value(), *window->decay_data->bin_width_ns, 1e-9);
    EXPECT_TRUE(harness.boxes.empty());
    // A single-curve decay shows only the band in its legend.
    EXPECT_EQ(window->preview->separate_graph(0).legend_labels(), QStringList{"analysis window"});
    EXPECT_EQ(window->preview->separate_graph(1).lines().size(), 1u);
}

}  // namespace

// `velorin DECAY IRF`: the files given at start load as if chosen in the dialogs,
// and a file that cannot be loaded reports as a failed dialog load does.
TEST_F(WindowLoadingTest, StartFilesLoadLikeTheDialogs) {
    // The examples folder sits two levels above the test data directory.
    const QString examples = QString::fromStdString(
        (std::filesystem::path(VELORIN_TEST_DATA_DIR).parent_path().parent_path() / "examples").string());
    auto window = harness.make_window();
    // load_start_files takes the decay and IRF paths directly, with no dialog, and is followed by
    // the same wait as the button loads.
    window->load_start_files(examples + "/decay.phu", examples + "/irf.phu");
    window->wait_for_loads();
    ASSERT_EQ(window->decay_curves.size(), 1u);
    ASSERT_EQ(window->irf_curves.size(), 1u);
    // The example decay holds 4096 bins.
    EXPECT_EQ(window->decay_curves[0].counts.size(), 4096u);
    const QString log = window->log_view->toPlainText();
    EXPECT_TRUE(log.contains("Loaded decay: decay.phu")) << log.toStdString();
    EXPECT_TRUE(log.contains("Loaded IRF: irf.phu")) << log.toStdString();
    EXPECT_TRUE(harness.boxes.empty());

    auto fresh = harness.make_window();
    // With an empty IRF path, only the decay load is attempted, and it fails because the file does
    // not exist.
    fresh->load_start_files(examples + "/no_such_decay.phu", QString());
    fresh->wait_for_loads();
    EXPECT_TRUE(fresh->decay_curves.empty());
    // The harness is shared with the first window, but that window recorded no box, so the single
    // box here is the decay error.
    ASSERT_EQ(harness.boxes.size(), 1u);
    EXPECT_EQ(harness.boxes[0].kind, "critical");
    EXPECT_TRUE(fresh->log_view->toPlainText().contains("ERROR loading decay: "));
}
