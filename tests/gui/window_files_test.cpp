// SPDX-License-Identifier: MIT
// Getting files in and settings out of the window: the decay's settings at full
// precision (the same bins as the command line), presets, Open Recent, dropped
// files, the stored start folder, loading off the GUI thread, "Use whole
// record" and figure exports at the size last seen.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <QSettings>
#include <QRegularExpression>
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QUrl>
#include <gtest/gtest.h>
#include <qcustomplot.h>

#include "common/format.h"
#include "gui/exports.h"
#include "gui/figure.h"
#include "gui/fit_support.h"
#include "gui/results_view.h"
#include "gui/window_support.h"
#include "laplace_fit_backend/settings_suggestion.h"
#include "laplace_fit_backend/config_text.h"
#include "laplace_fit_backend/decay_settings.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/fit_summary.h"

namespace fs = std::filesystem;

namespace velorin::gui {
namespace {

using histogram_file_io::HistogramCurve;
using test::WindowHarness;

class WindowFiles : public testing::Test {
protected:
    void SetUp() override { window = harness.make_window(); }

    void load(bool decay, const QString& path) {
        window->load_start_files(decay ? path : QString(), decay ? QString() : path);
        window->wait_for_loads();
    }
    QString log() const { return window->log_view->toPlainText(); }

    WindowHarness harness;
    std::unique_ptr<FitMainWindow> window;
};

std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

std::string cli_program() { return std::string(VELORIN_BINARY_DIR) + "/src/cli/velorin-cli"; }

// The summary rows of a result as `velorin-cli fit` prints them, without the
// elapsed time (which differs between any two runs).
// The summary rows of a fit's output (the lines whose quantity `rows` names),
// without the elapsed time; the populations printed after them are left out.
std::string summary_without_time(const std::string& text, const std::string& rows) {
    std::set<std::string> quantities;
    std::istringstream names(rows);
    std::string line, kept;
    while (std::getline(names, line)) quantities.insert(line.substr(0, line.find('\t')));
    quantities.erase("Elapsed time");
    std::istringstream in(text);
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos && quantities.contains(line.substr(0, tab))) kept += line + "\n";
    }
    return kept;
}

TEST_F(WindowFiles, Float32BinWidthsGiveTheWholeRecordAndTheCommandLinesBins) {
    // A PHD stores its bin width as float32: 0.016 is read as 0.016000000759….
    // Every record ends before the default record stop time (8330 ns).
    for (const double width : {0.004, 0.016, 0.128}) {
        for (const std::size_t bins : {std::size_t{257}, std::size_t{4096}, std::size_t{10000}, std::size_t{65000}}) {
            SCOPED_TRACE(testing::Message() << width << " ns × " << bins);
            window = harness.make_window();
            load(true, harness.phd("record.phd", test::peaked_curve(bins, bins / 4, 500.0, width)));
            ASSERT_TRUE(window->decay_data.has_value()) << log().toStdString();
            const double file_width = *window->decay_data->bin_width_ns;
            ASSERT_EQ(file_width, static_cast<double>(static_cast<float>(width)));

            const backend::FitConfig config = window->_config();
            EXPECT_EQ(config.dt, file_width);
            EXPECT_EQ(config.stop_data(), static_cast<std::int64_t>(bins));

            // The command line adopts through the same rule from its defaults.
            backend::FitConfig cli;
            backend::adopt_decay_settings(cli, *window->decay_data);
            EXPECT_EQ(cli.stop_data(), config.stop_data());
            EXPECT_EQ(cli.dt, config.dt);
            EXPECT_EQ(cli.maxtime, config.maxtime);
        }
    }
}

TEST_F(WindowFiles, WindowAndCommandLineAdoptTheSameSettingsFromEveryKindOfRecord) {
    std::string marker_short = "#channels per curve\n50\n#counts\n";
    for (int i = 0; i < 50; ++i) marker_short += std::to_string(i == 20 ? 800 : 2) + "\n";
    std::string marker_long = "#channels per curve\n80000\n#counts\n";
    for (int i = 0; i < 80000; ++i) marker_long += std::to_string(i == 900 ? 800 : 2) + "\n";
    struct Case {
        std::string name;
        QString path;
    };
    const Case cases[] = {
        {"bin width, short record", harness.phd("short.phd", test::peaked_curve(60, 20, 500.0, 0.016))},
        {"bin width, long record", harness.phd("long.phd", test::peaked_curve(65536, 900, 500.0, 0.004))},
        {"bin width, record longer than maxtime", harness.phd("longer.phd", test::peaked_curve(65536, 900, 500.0, 0.256))},
        {"no bin width, short record", harness.text_file("short.dat", marker_short)},
        {"no bin width, long record", harness.text_file("long.dat", marker_long)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window = harness.make_window();
        const backend::FitConfig before = window->_config();
        load(true, c.path);
        ASSERT_TRUE(window->decay_data.has_value()) << log().toStdString();
        backend::FitConfig cli = before;
        backend::adopt_decay_settings(cli, *window->decay_data);
        const backend::FitConfig adopted = window->_config();
        EXPECT_EQ(adopted.dt, cli.dt);
        EXPECT_EQ(adopted.maxtime, cli.maxtime);
        EXPECT_EQ(adopted.start_data, cli.start_data);
    }
}

TEST_F(WindowFiles, SettingsSavedByTheWindowFitTheSameOnTheCommandLine) {
    const fs::path examples = fs::path(VELORIN_TEST_DATA_DIR).parent_path().parent_path() / "examples";
    if (!fs::exists(cli_program())) GTEST_SKIP() << "velorin-cli not built at " << cli_program();
    load(true, QString::fromStdString((examples / "decay.phd").string()));
    load(false, QString::fromStdString((examples / "irf.phd").string()));
    ASSERT_TRUE(window->irf_data.has_value()) << log().toStdString();
    window->include_rise_time->setChecked(false);
    window->offset_irf->setValue(0.0);
    window->M->setValue(40);
    window->n_lambda_test->setValue(1);

    // The command line with the same few settings takes the same bins from the file.
    const std::string pair = " '" + (examples / "decay.phd").string() + "' --irf '" + (examples / "irf.phd").string() + "'";
    const std::string own = run_command(cli_program() + " fit" + pair +
                                        " --set include_rise_time=false --set offset_irf=0 --set M=40"
                                        " --set n_lambda_test=1 2>&1");
    const backend::FitConfig config = window->_config();
    const std::string bins = grouped(config.stop_data() - config.start_data);
    EXPECT_EQ(bins, "3,996");
    EXPECT_NE(own.find("Fitted bins\t" + bins + "\n"), std::string::npos) << own;

    // Save settings… writes the preset; the command line reads it and fits the same.
    const fs::path preset = harness.folder_path() / "preset";
    window->dialogs.save_file = [&](QWidget*, const QString&, const QString&, const QString&) {
        return QString::fromStdString(preset.string());
    };
    window->_save_settings();
    ASSERT_TRUE(fs::exists(preset.string() + ".json")) << log().toStdString();
    const std::string from_preset =
        run_command(cli_program() + " fit" + pair + " --config '" + preset.string() + ".json' 2>&1");

    const backend::FitResult result =
        backend::run_fit(window->decay_data->counts, backend::CountView(window->irf_data->counts), config,
                         window->decay_data->path, window->irf_data->path);
    std::string rows;
    for (const auto& row : backend::summary_rows(result)) rows += row.quantity + "\t" + row.value + "\n";
    EXPECT_EQ(summary_without_time(from_preset, rows), summary_without_time(rows, rows)) << from_preset;
}

// "Suggest settings" fills the controls with the shared suggestion, the same
// one velorin-cli fit --auto applies, and logs each value with its reason.
TEST_F(WindowFiles, SuggestSettingsFillsTheControlsWithTheSharedSuggestion) {
    window->suggest_settings_action->trigger();
    EXPECT_TRUE(WindowHarness::log_lines(*window).contains("Suggest settings: load a decay first."));

    const fs::path examples = fs::path(VELORIN_TEST_DATA_DIR).parent_path().parent_path() / "examples";
    load(true, QString::fromStdString((examples / "decay.phd").string()));
    load(false, QString::fromStdString((examples / "irf.phd").string()));
    ASSERT_TRUE(window->irf_data.has_value()) << log().toStdString();
    backend::FitConfig expected = window->_config();
    const backend::SettingsSuggestion suggestion = backend::suggest_settings(expected, *window->decay_data, &*window->irf_data);
    backend::apply_suggestion(expected, suggestion, {});

    window->suggest_settings_action->trigger();
    ASSERT_TRUE(harness.boxes.empty()) << harness.boxes.front().text.toStdString();
    EXPECT_EQ(window->_config(), expected);
    EXPECT_EQ(window->_config().fit_method, "poisson_mle");
    EXPECT_FALSE(window->include_rise_time->isChecked());
    const QStringList suggested = WindowHarness::log_lines(*window).filter(QRegularExpression("^Suggested "));
    EXPECT_EQ(suggested.size(), static_cast<qsizetype>(suggestion.choices.size()));

    // A method chosen by hand stays.
    window->fit_method->setCurrentIndex(window->fit_method->findData(QStringLiteral("unweighted_nnls")));
    window->suggest_settings_action->trigger();
    EXPECT_EQ(window->_config().fit_method, "unweighted_nnls");
    EXPECT_TRUE(WindowHarness::log_lines(*window).contains("Kept fit_method as given"));
}

// With "Suggest settings on every load" on (a newcomer's default), loading a
// decay and its IRF leaves the controls as the suggestion sets them; the
// choice is kept for the next start, and each settings control explains its
// field from the settings table.
TEST_F(WindowFiles, TheSuggestionFollowsEveryLoadWhenAsked) {
    window->suggest_on_load_action->setChecked(true);
    const fs::path examples = fs::path(VELORIN_TEST_DATA_DIR).parent_path().parent_path() / "examples";
    load(true, QString::fromStdString((examples / "decay.phd").string()));
    // The measured IRF is still to come: nothing is suggested yet, the source stays.
    EXPECT_TRUE(window->real_irf_radio->isChecked());
    EXPECT_TRUE(log().contains("Settings will be suggested once the IRF is loaded"));
    const backend::FitConfig before = window->_config();
    load(false, QString::fromStdString((examples / "irf.phd").string()));
    ASSERT_TRUE(window->irf_data.has_value()) << log().toStdString();
    ASSERT_TRUE(harness.boxes.empty()) << harness.boxes.front().text.toStdString();
    backend::FitConfig expected = before;
    backend::apply_suggestion(expected, backend::suggest_settings(before, *window->decay_data, &*window->irf_data), {});
    EXPECT_EQ(window->_config(), expected);
    EXPECT_FALSE(window->include_rise_time->isChecked());
    EXPECT_TRUE(window->auto_offset->isChecked());
    EXPECT_TRUE(QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION).value(QLatin1String(SUGGEST_ON_LOAD_KEY)).toBool());

    for (const auto& [name, widget] : window->_field_controls()) {
        const backend::ConfigField* field = backend::find_config_field(name);
        ASSERT_NE(field, nullptr) << name;
        EXPECT_TRUE(widget->toolTip().endsWith(QString::fromStdString(std::string(name) + ": " +
                                                                       std::string(field->description))))
            << name << ": " << widget->toolTip().toStdString();
    }
    EXPECT_TRUE(window->maxtime->toolTip().startsWith("Legacy-compatible absolute record stop"));  // its own text stays

    window->suggest_on_load_action->setChecked(false);
    EXPECT_FALSE(QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION).value(QLatin1String(SUGGEST_ON_LOAD_KEY)).toBool());
}

TEST_F(WindowFiles, APresetSetsThePanelAndAWrongFieldIsNamedAndChangesNothing) {
    load(true, harness.phd("decay.phd", test::peaked_curve(2000, 400, 800.0, 0.128)));
    // The synthetic source places the centre from the decay; the preset's own offset wins.
    backend::FitConfig wanted;
    wanted.use_gaussian_irf = true;
    wanted.offset_irf = 12.5;
    wanted.fit_method = "poisson_mle";
    wanted.M = 77;
    wanted.dt = static_cast<double>(0.128f);  // more digits than the box shows; the loaded decay's own width
    wanted.maxtime = 20.0;
    wanted.back = false;
    wanted.lambda_rule = "discrepancy";
    const QString good = harness.text_file("good.json", backend::config_preset_text(wanted));
    window->_load_settings_file(good);
    EXPECT_EQ(window->_config(), wanted) << log().toStdString();
    EXPECT_TRUE(window->gaussian_irf_radio->isChecked());
    EXPECT_EQ(window->fit_method->currentData().toString(), "poisson_mle");
    EXPECT_FALSE(log().contains("Synthetic Gaussian centre initialized"));

    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {R"({"M": 40, "bogus": 1})", "bad.json: unknown field 'bogus'"},
        {R"({"M": 1.5})", "bad.json: field 'M' expects a 64-bit integer, got 1.5"},
        {R"({"back": "yes"})", "bad.json: field 'back' expects a boolean (true or false), got 'yes'"},
        {R"({"dt": 1e7})", "bad.json: field 'dt' is 1e+07, outside the control's range 1e-09 to 1e+06"},
        {R"({"M": 20000})", "bad.json: field 'M' is 20000, outside the control's range 3 to 10000"},
        {R"({"fit_method": "lsq"})", "bad.json: field 'fit_method' names no fit method of the window: 'lsq'"},
        {R"({"lambda_rule": "gcv"})", "bad.json: field 'lambda_rule' names no λ rule of the window: 'gcv'"},
        {R"([1, 2])", "bad.json: expected a JSON object of field names"},
        {"{", "bad.json: not valid JSON"},
    };
    for (const Case& c : cases) {
        harness.boxes.clear();
        window->_load_settings_file(harness.text_file("bad.json", c.text));
        ASSERT_EQ(harness.boxes.size(), 1u) << c.text;
        EXPECT_EQ(harness.boxes[0].title, "Cannot load settings");
        EXPECT_TRUE(harness.boxes[0].text.startsWith(QString::fromStdString(c.message))) << harness.boxes[0].text.toStdString();
        EXPECT_TRUE(WindowHarness::log_lines(*window).contains("ERROR loading settings: " + harness.boxes[0].text));
        EXPECT_EQ(window->_config(), wanted) << c.text;  // nothing changed, not even the fields before the fault
    }
}

// A preset holds the fit's settings; the bin width and a record stop at or past
// the loaded record's end belong to the preset's own file. A C153 preset
// (0.004 ns, 65 536 bins) once set its dt and stop on the bundled 4096-bin
// example and the run failed with "fit stop bin 65536 exceeds the 4096 decay
// channels".
TEST_F(WindowFiles, APresetKeepsTheLoadedRecordsBinWidthAndStopAndSaysSoOnce) {
    const double width = static_cast<double>(0.016f);
    HistogramCurve example = test::peaked_curve(4096, 300, 5000.0, 0.016);
    backend::FitConfig c153;
    c153.dt = static_cast<double>(0.004f);
    c153.maxtime = 65536 * c153.dt;
    c153.M = 60;
    struct Case {
        const char* name;
        bool file_loaded;
        double preset_maxtime;
        double expected_dt;
        double expected_maxtime;
        const char* line;  // the one log line, or empty
    };
    const Case cases[] = {
        {"no file: everything applies", false, c153.maxtime, c153.dt, c153.maxtime, ""},
        {"record-length stop and bin width of another file", true, c153.maxtime, width, 4096 * width,
         "The loaded decay keeps its own dt 0.016 ns/bin (the preset's 0.004), record stop time 65.536 ns (the "
         "preset's 262.144): the preset's values belong to another record."},
        {"a stop inside the record is a fit setting", true, 30.0, width, 30.0,
         "The loaded decay keeps its own dt 0.016 ns/bin (the preset's 0.004): the preset's values belong to "
         "another record."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window = harness.make_window();
        if (c.file_loaded) load(true, harness.phd("example.phd", example));
        backend::FitConfig preset = c153;
        preset.maxtime = c.preset_maxtime;
        window->log_view->clear();
        window->_load_settings_file(harness.text_file("c153.json", backend::config_preset_text(preset)));
        ASSERT_TRUE(harness.boxes.empty()) << harness.boxes.front().text.toStdString();
        const backend::FitConfig applied = window->_config();
        EXPECT_EQ(applied.dt, c.expected_dt);
        EXPECT_EQ(applied.maxtime, c.expected_maxtime);
        EXPECT_EQ(applied.M, 60);  // the fit's own settings apply
        const QStringList kept = WindowHarness::log_lines(*window).filter("The loaded decay keeps its own");
        if (*c.line == '\0') {
            EXPECT_TRUE(kept.isEmpty()) << kept.join("\n").toStdString();
            continue;
        }
        ASSERT_EQ(kept.size(), 1);
        EXPECT_EQ(kept[0], QString::fromUtf8(c.line));
        // The fit window now lies within the loaded record.
        EXPECT_LE(applied.stop_data(), static_cast<std::int64_t>(window->decay_data->counts.size()));
    }
}

TEST_F(WindowFiles, PresetsCarryTheBootstrapSamplesAndSeedAsOptionalKeys) {
    window->bootstrap_samples->setValue(25);
    window->bootstrap_seed->setValue(7);
    const fs::path preset = harness.folder_path() / "with_bootstrap.json";
    window->dialogs.save_file = [&](QWidget*, const QString&, const QString&, const QString&) {
        return QString::fromStdString(preset.string());
    };
    window->_save_settings();

    auto fresh = harness.make_window();
    fresh->_load_settings_file(QString::fromStdString(preset.string()));
    EXPECT_EQ(fresh->bootstrap_samples->value(), 25);
    EXPECT_EQ(fresh->bootstrap_seed->value(), 7);
    // A preset without the keys leaves the bootstrap as it is.
    fresh->_load_settings_file(harness.text_file("plain.json", R"({"M": 50})"));
    EXPECT_EQ(fresh->bootstrap_samples->value(), 25);
    EXPECT_EQ(fresh->M->value(), 50);
    // A value the box cannot hold is refused before anything changes.
    fresh->_load_settings_file(harness.text_file("bad.json", R"({"M": 60, "bootstrap_seed": 3000000000})"));
    ASSERT_EQ(harness.boxes.size(), 1u);
    EXPECT_EQ(harness.boxes[0].text,
              "bad.json: field 'bootstrap_seed' is 3000000000, outside the control's range 0 to 2147483647");
    EXPECT_EQ(fresh->M->value(), 50);
    EXPECT_EQ(fresh->bootstrap_seed->value(), 7);
}

TEST_F(WindowFiles, OpenRecentKeepsTheLastTenPairsAndDropsAMissingFile) {
    const QString irf = harness.phd("irf.phd", test::peaked_curve(300, 50, 900.0, 0.128));
    std::vector<QString> decays;
    for (int i = 0; i < 12; ++i) {
        decays.push_back(harness.phd("decay" + std::to_string(i) + ".phd", test::peaked_curve(300, 60, 900.0, 0.128)));
        load(true, decays.back());
        load(false, irf);  // completes the decay's entry instead of adding one
    }
    auto recent = window->_recent_inputs();
    ASSERT_EQ(recent.size(), 10u);
    EXPECT_EQ(recent.front(), std::make_pair(decays[11], irf));
    EXPECT_EQ(recent.back(), std::make_pair(decays[2], irf));
    // Stored with the window's settings: a new window lists them too.
    auto next = harness.make_window();
    EXPECT_EQ(next->_recent_inputs(), recent);
    EXPECT_EQ(next->recent_menu->actions().size(), 10);
    EXPECT_TRUE(next->recent_menu->actions().front()->text().startsWith("decay11.phd"));

    // Choosing an entry loads both files.
    next->recent_menu->actions().at(3)->trigger();
    next->wait_for_loads();
    ASSERT_TRUE(next->decay_data.has_value());
    EXPECT_EQ(QString::fromStdString(next->decay_data->path.string()), decays[8]);
    EXPECT_TRUE(next->irf_data.has_value());

    // A pair whose decay is gone is removed with a note and nothing loads.
    fs::remove(decays[5].toStdString());
    next->_open_recent(decays[5], irf);
    next->wait_for_loads();
    EXPECT_EQ(QString::fromStdString(next->decay_data->path.string()), decays[8]);
    EXPECT_TRUE(WindowHarness::log_lines(*next).contains("Removed from Open Recent: " + decays[5] + " no longer exists."));
    EXPECT_EQ(next->_recent_inputs().size(), 9u);
    EXPECT_EQ(next->recent_menu->actions().size(), 9);
}

TEST_F(WindowFiles, DroppedFilesAreTheDecayAndTheIrf) {
    struct Case {
        QStringList dropped;
        QString decay;
        QString irf;
    };
    const Case cases[] = {
        {{"/d/sample.phu"}, "/d/sample.phu", ""},
        {{"/d/IRF_ludox.phu"}, "/d/IRF_ludox.phu", ""},  // one file is always the decay
        {{"/d/sample.phu", "/d/ludox.phu"}, "/d/sample.phu", "/d/ludox.phu"},
        {{"/d/irf_ludox.phu", "/d/sample.phu"}, "/d/sample.phu", "/d/irf_ludox.phu"},
        {{"/d/sample.phu", "/d/MyIrf.dat"}, "/d/sample.phu", "/d/MyIrf.dat"},
        {{"/d/irf_a.phu", "/d/irf_b.phu"}, "/d/irf_a.phu", "/d/irf_b.phu"},  // both named so: the order decides
        {{"/irf/sample.phu", "/d/x.phu"}, "/irf/sample.phu", "/d/x.phu"},   // the folder's name does not count
        {{}, "", ""},
        {{"/d/a.phu", "/d/b.phu", "/d/c.phu"}, "", ""},
    };
    for (const Case& c : cases) {
        const auto [decay, irf] = assign_dropped_files(c.dropped);
        EXPECT_EQ(decay, c.decay) << c.dropped.join(' ').toStdString();
        EXPECT_EQ(irf, c.irf) << c.dropped.join(' ').toStdString();
    }

    // Dropped on a line edit, which takes dropped text itself, the files still load.
    const QString decay = harness.phd("sample.phd", test::peaked_curve(300, 60, 900.0, 0.128));
    const QString irf = harness.phd("irf_sample.phd", test::peaked_curve(300, 50, 900.0, 0.128));
    QWidget* target = window->decay_path;
    ASSERT_TRUE(target->acceptDrops());
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(irf), QUrl::fromLocalFile(decay)});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    window->wait_for_loads();
    ASSERT_TRUE(window->decay_data.has_value() && window->irf_data.has_value());
    EXPECT_EQ(QString::fromStdString(window->decay_data->path.string()), decay);
    EXPECT_EQ(QString::fromStdString(window->irf_data->path.string()), irf);
    EXPECT_EQ(window->decay_path->text(), decay);  // the path the window shows, not a dropped text
}

TEST_F(WindowFiles, AStoredStartFolderWithATildeOpensInTheHomeFolder) {
    window->last_directory = "~/data";
    window->_load_decay();  // the dialog is cancelled
    window->_load_settings();
    ASSERT_EQ(harness.starts.size(), 2);
    EXPECT_EQ(harness.starts[0], QDir::homePath() + "/data");
    EXPECT_EQ(harness.starts[1], QDir::homePath() + "/data");
    EXPECT_EQ(expand_home("~"), QDir::homePath());
    EXPECT_EQ(expand_home("/x/~/y"), "/x/~/y");
    EXPECT_EQ(expand_home("~other/y"), "~other/y");
}

TEST_F(WindowFiles, LoadingRunsOffTheGuiThreadWithTheBusyIndicator) {
    const QString path = harness.phd("decay.phd", test::peaked_curve(300, 60, 900.0, 0.128));
    window->load_start_files(path, QString());
    // The call returns at once; the curves arrive through the event loop.
    EXPECT_TRUE(window->_loading);
    EXPECT_FALSE(window->decay_data.has_value());
    EXPECT_EQ(window->statusBar()->currentMessage(), "Loading decay.phd…");
    EXPECT_FALSE(window->fit_progress->isHidden());
    EXPECT_FALSE(window->load_decay_button->isEnabled());
    EXPECT_FALSE(window->run_button->isEnabled());
    window->wait_for_loads();
    EXPECT_TRUE(window->decay_data.has_value());
    EXPECT_EQ(window->statusBar()->currentMessage(), "Ready");
    EXPECT_TRUE(window->fit_progress->isHidden());
    EXPECT_TRUE(window->load_decay_button->isEnabled());
    EXPECT_TRUE(window->run_button->isEnabled());

    // A file that cannot be read shows its box once the loader is done.
    window->load_start_files(path + ".missing", QString());
    EXPECT_TRUE(harness.boxes.empty());
    window->wait_for_loads();
    ASSERT_EQ(harness.boxes.size(), 1u);
    EXPECT_EQ(harness.boxes[0].title, "Cannot load decay");
}

TEST_F(WindowFiles, ARecordLongerThanTheFitWindowIsNotedAndCanBeUsedWhole) {
    EXPECT_FALSE(window->use_whole_record_button->isEnabled());
    window->maxtime->setValue(10.0);
    load(true, harness.phd("long.phd", test::peaked_curve(4096, 60, 900.0, 0.016)));
    const double end = 4096 * static_cast<double>(0.016f);
    EXPECT_TRUE(log().contains(QString::fromStdString(velorin::format(
        "The fit window stops at 10 ns, before the record ends at {:g} ns (\"Use whole record\" fits all of it).",
        end))))
        << log().toStdString();
    ASSERT_TRUE(window->use_whole_record_button->isEnabled());
    window->use_whole_record_button->click();
    EXPECT_EQ(window->_config().maxtime, end);
    EXPECT_EQ(window->_config().stop_data(), 4096);
    EXPECT_TRUE(WindowHarness::log_lines(*window).contains(
        QString::fromStdString(velorin::format("Record stop time set to the end of the record: {:g} ns.", end))));

    // A record that ends inside the window says nothing of the kind.
    const qsizetype before = log().count("before the record ends");
    load(true, harness.phd("short.phd", test::peaked_curve(300, 60, 900.0, 0.016)));
    EXPECT_EQ(log().count("before the record ends"), before);
}

TEST_F(WindowFiles, FiguresAreExportedAtTheSizeLastSeen) {
    window->resize(1100, 760);  // well below the first-start size
    window->show();
    window->tabs->setCurrentIndex(1);
    QCoreApplication::processEvents();
    const QSize seen = window->results->fit_figure().surface()->size();
    ASSERT_TRUE(window->results->fit_figure().surface()->isVisible());
    ASSERT_LT(seen.width(), window->results->fit_figure().preferred_pixel_size().width() * 3 / 4);

    window->tabs->setCurrentIndex(3);  // the export buttons' tab: the fit figure is hidden now
    QCoreApplication::processEvents();
    ASSERT_FALSE(window->results->fit_figure().surface()->isVisible());
    EXPECT_EQ(window->results->fit_figure().current_pixel_size(), seen);
    // Never shown: the preferred size.
    EXPECT_EQ(window->results->diagnostic_figure().current_pixel_size(), window->results->diagnostic_figure().preferred_pixel_size());

    const backend::FitConfig c = test::small_fit_config();
    window->result = backend::run_fit(test::small_record().decay, backend::CountView(test::small_record().irf), c,
                                      harness.folder_path() / "decay.phd", harness.folder_path() / "irf.phd");
    window->dialogs.folder = [&](QWidget*, const QString&, const QString&) {
        return QString::fromStdString(harness.folder_path().string());
    };
    window->_export_figures();
    const QImage image(QString::fromStdString((harness.folder_path() / "decay_poisson_wls_fit.png").string()));
    ASSERT_FALSE(image.isNull()) << log().toStdString();
    // Cropping takes at most the blank margins off the 1.6 × scaled figure.
    const double scale = FIGURE_EXPORT_DPI / Figure::PIXELS_PER_INCH;
    EXPECT_LE(image.width(), std::lround(seen.width() * scale) + 1);
    EXPECT_GE(image.width(), std::lround(seen.width() * scale * 0.9));
    EXPECT_LE(image.height(), std::lround(seen.height() * scale) + 1);
    EXPECT_GE(image.height(), std::lround(seen.height() * scale * 0.9));
    window->hide();
}

}  // namespace
}  // namespace velorin::gui
