// SPDX-License-Identifier: MIT
// The window's exports, through its own export code with the dialogs answered
// by the test.
#include "gui/exports.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <QAction>
#include <QComboBox>
#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QSvgRenderer>
#include <QPainter>
#include <gtest/gtest.h>

#include "gui/figure.h"
#include "gui/fit_support.h"
#include "gui/input_preview.h"
#include "gui/populations_table.h"
#include "gui/results_view.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/npz_probe.h"

namespace fs = std::filesystem;

namespace velorin::gui {
namespace {

// One recorded dialog opening. Folder dialogs have no filter, so that field stays empty for them.
struct DialogCall {
    QString caption;
    QString start;
    QString filter;
};

class Exports : public testing::Test {
protected:
    // Both dialog hooks are replaced. Each call is recorded in order and returns answer, so a test
    // chooses the path or cancels by leaving answer empty.
    void SetUp() override {
        window = harness.make_window();
        window->dialogs.save_file = [this](QWidget*, const QString& caption, const QString& start, const QString& filter) {
            calls.push_back({caption, start, filter});
            return answer;
        };
        window->dialogs.folder = [this](QWidget*, const QString& caption, const QString& start) {
            calls.push_back({caption, start, {}});
            return answer;
        };
    }

    // A real fit of the small record, recorded as coming from `decay_name` in the scratch folder.
    backend::FitResult fit(const std::string& decay_name, const std::string& method) {
        // The decay path only names a file in the scratch folder. Export names and start folders
        // derive from it, and the test below shows that the fit writes no file there.
        const backend::FitConfig c = test::small_fit_config(method);
        return backend::run_fit(test::small_record().decay, backend::CountView(test::small_record().irf), c,
                                folder() / decay_name, folder() / "irf.phd");
    }

    fs::path folder() const { return harness.folder_path(); }
    QString in_folder(const std::string& name) const { return QString::fromStdString((folder() / name).string()); }
    // The full text of the window's log view, used to see what an action appended.
    QString log() const { return window->log_view->toPlainText(); }

    test::WindowHarness harness;
    std::unique_ptr<FitMainWindow> window;
    std::vector<DialogCall> calls;
    QString answer;  // what every dialog returns; empty = cancelled
};

// Reads the file's bytes unchanged; a missing file yields an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(Exports, DialogsOfferTheResultsOwnNamesAndCancellingChangesNothing) {
    window->show_result(fit("sample.phu", "poisson_mle"));
    // Switching the method control shows that suggested names follow the shown result
    // (poisson_mle) rather than the current controls.
    window->fit_method->setCurrentIndex(0);  // the controls no longer match the result
    const QString log_before = log();

    // With answer empty every dialog is cancelled, so each action opens exactly one dialog and
    // writes nothing.
    window->_export_npz();
    window->_export_traces();
    window->_export_figures();
    window->_save_log();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].caption, QStringLiteral("Save all numerical results"));
    EXPECT_EQ(calls[0].start, in_folder("sample_poisson_mle_results.npz"));
    EXPECT_EQ(calls[0].filter, QStringLiteral("NPZ archives (*.npz)"));
    EXPECT_EQ(calls[1].caption, QStringLiteral("Save fitted traces"));
    EXPECT_EQ(calls[1].start, in_folder("sample_poisson_mle_traces.txt"));
    EXPECT_EQ(calls[1].filter, QStringLiteral("Text files (*.txt);;Data files (*.dat);;All files (*)"));
    EXPECT_EQ(calls[2].caption, QStringLiteral("Choose a folder for figures"));
    // Figures go to a folder dialog that starts in the decay's folder, not at a file name.
    EXPECT_EQ(calls[2].start, QString::fromStdString(folder().string()));
    EXPECT_EQ(calls[3].caption, QStringLiteral("Save terminal log"));
    // The log dialog starts from last_directory, not from the decay's folder.
    EXPECT_EQ(calls[3].start, window->last_directory + QStringLiteral("/laplace_fit_log.txt"));
    EXPECT_EQ(calls[3].filter, QStringLiteral("Text files (*.txt)"));

    const ExportNames names = export_names(*window->result);
    EXPECT_EQ(names.input_figure, "sample_poisson_mle_input.png");
    EXPECT_EQ(names.fit_figure, "sample_poisson_mle_fit.png");
    EXPECT_EQ(names.diagnostics_figure, "sample_poisson_mle_diagnostics.png");
    EXPECT_EQ(log(), log_before);
    EXPECT_TRUE(harness.boxes.empty());
    EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(Exports, WithoutAResultTheResultExportsDoNothing) {
    // With no result shown, none of the three opens a dialog.
    window->_export_npz();
    window->_export_traces();
    window->_export_figures();
    EXPECT_TRUE(calls.empty());
}

TEST_F(Exports, WritesArchiveTracesFiguresAndLog) {
    window->show_result(fit("sample.phd", "poisson_wls"));
    const std::size_t n = window->result->time_ns.size();

    // A name without an extension gets .npz appended, and both the log line and the status bar
    // name the final file.
    answer = in_folder("archive");
    window->_export_npz();
    const fs::path archive = folder() / "archive.npz";
    ASSERT_TRUE(fs::exists(archive)) << log().toStdString();
    EXPECT_TRUE(log().endsWith(QStringLiteral("Results exported to: ") + in_folder("archive.npz") + "\n"));
    EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("Saved archive.npz"));
    if (test::numpy_available()) {
        const auto members = test::read_npz(archive);
        ASSERT_TRUE(members.has_value());
        // The time member t holds one entry per fitted bin.
        EXPECT_EQ(test::member(*members, "t")["shape"], nlohmann::json({n}));
    }

    // A trace name without an extension gets .txt, while an explicit .dat is kept.
    for (const auto& [typed, written] : {std::pair{"traces", "traces.txt"}, std::pair{"traces.dat", "traces.dat"}}) {
        answer = in_folder(typed);
        window->_export_traces();
        const fs::path path = folder() / written;
        ASSERT_TRUE(fs::exists(path)) << written;
        EXPECT_TRUE(log().endsWith(QStringLiteral("Traces exported to: ") + in_folder(written) + "\n"));
        EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("Saved ") + written);
        std::istringstream lines(read_file(path));
        std::vector<std::string> all;
        for (std::string line; std::getline(lines, line);) all.push_back(line);
        // One header line plus one line per bin. Each row has four tab-separated columns, and the
        // first row's time is 0.
        ASSERT_EQ(all.size(), n + 1);
        EXPECT_EQ(all[0], "# time_ns\tdata_minus_background_counts\tfit_counts\tfit_plus_background_counts");
        EXPECT_EQ(all[1].substr(0, 2), "0\t");
        EXPECT_EQ(std::count(all[1].begin(), all[1].end(), '\t'), 3);
    }

    answer = QString::fromStdString(folder().string());
    window->_export_figures();
    const Figure* figures[] = {&window->preview->separate_figure(), &window->results->fit_figure(), &window->results->diagnostic_figure()};
    const char* stems[] = {"sample_poisson_wls_input", "sample_poisson_wls_fit", "sample_poisson_wls_diagnostics"};
    QString expected_log = QStringLiteral("Figures exported:\n");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(stems[i]);
        const std::string stem = stems[i];
        const QImage image(in_folder(stem + ".png"));
        ASSERT_FALSE(image.isNull());
        // The PNG may be smaller than 1.6 times the figure's pixel size, but it must keep at least
        // three quarters of each side.
        const QSize full = figures[i]->current_pixel_size() * 1.6;  // before cropping
        EXPECT_LE(image.width(), full.width());
        EXPECT_LE(image.height(), full.height());
        EXPECT_GE(image.width(), full.width() * 3 / 4);  // cropping takes margins, not content
        EXPECT_GE(image.height(), full.height() * 3 / 4);
        // Dots per metre times 0.0254 gives dots per inch, which must be 160 within half a dot.
        EXPECT_NEAR(image.dotsPerMeterX() * 0.0254, 160.0, 0.5);

        // The SVG is the whole figure, drawn: rendered back it has dark ink
        // (axes, labels, curves) over a good part of its rows.
        QSvgRenderer svg(in_folder(stem + ".svg"));
        ASSERT_TRUE(svg.isValid());
        // The SVG's view box equals the figure's pixel size, unscaled.
        EXPECT_EQ(svg.viewBox().size(), figures[i]->current_pixel_size());
        QImage drawn(svg.viewBox().size(), QImage::Format_ARGB32);
        drawn.fill(Qt::white);
        QPainter painter(&drawn);
        svg.render(&painter);
        painter.end();
        // Counts rows that hold at least one pixel darker than mid-grey. The break counts each row
        // once, and an empty or barely drawn figure stays below a quarter of the rows.
        int inked_rows = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                if (qGray(drawn.pixel(x, y)) < 128) {
                    ++inked_rows;
                    break;
                }
        EXPECT_GT(inked_rows, drawn.height() / 4);

        const std::string pdf = read_file(folder() / (stem + ".pdf"));
        // A PDF must begin with %PDF- and carry %%EOF within its last 16 bytes.
        EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
        EXPECT_NE(pdf.find("%%EOF", pdf.size() - 16), std::string::npos);
        // The expected log lists each figure's three files, indented by two spaces in PNG, SVG,
        // PDF order, below a single heading line.
        for (const char* extension : {".png", ".svg", ".pdf"})
            expected_log += QStringLiteral("  ") + in_folder(stem + extension) + "\n";
    }
    EXPECT_TRUE(log().endsWith(expected_log));

    // Non-ASCII text in the log checks that the saved file is the log's UTF-8 encoding.
    window->_append_log(QStringLiteral("  α regularisation scale, τ ≈ 1 ns\n"));  // the core writes UTF-8 too
    const QString messages_before = log();
    // A name with a space and no extension is used exactly as given; nothing is appended for the
    // log.
    answer = in_folder("terminal log");
    window->_save_log();
    EXPECT_EQ(read_file(folder() / "terminal log"), messages_before.toUtf8().toStdString());
    EXPECT_EQ(log(), messages_before);  // saving the log logs nothing
    EXPECT_TRUE(harness.boxes.empty());
}

TEST_F(Exports, FailedExportShowsItsBoxAndLogLineAndChangesNothing) {
    window->show_result(fit("sample.phd", "poisson_wls"));
    // A regular file named blocker makes every path below it unwritable for all four actions.
    std::ofstream(folder() / "blocker") << "a file where a folder is needed";
    const QString unwritable = in_folder("blocker/sub/out");

    struct Case {
        std::function<void(FitMainWindow&)> run;
        QString title;
        QString log_prefix;  // empty: nothing logged
    };
    const Case cases[] = {
        {[](FitMainWindow& w) { w._export_npz(); }, QStringLiteral("Export failed"),
         QStringLiteral("ERROR exporting results: ")},
        {[](FitMainWindow& w) { w._export_traces(); }, QStringLiteral("Trace export failed"),
         QStringLiteral("ERROR exporting traces: ")},
        {[](FitMainWindow& w) { w._export_figures(); }, QStringLiteral("Figure export failed"),
         QStringLiteral("ERROR exporting figures: ")},
        {[](FitMainWindow& w) { w._save_log(); }, QStringLiteral("Cannot save log"), {}},
    };
    answer = unwritable;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        harness.boxes.clear();
        const QString log_before = log();
        c.run(*window);
        ASSERT_EQ(harness.boxes.size(), 1u);
        EXPECT_EQ(harness.boxes[0].kind, QStringLiteral("critical"));
        EXPECT_EQ(harness.boxes[0].title, c.title);
        EXPECT_FALSE(harness.boxes[0].text.isEmpty());
        const QString added = log().mid(log_before.size());
        // Each logging export appends its prefix, the box text and a newline. Saving the log
        // appends nothing.
        EXPECT_EQ(added, c.log_prefix.isEmpty() ? QString() : c.log_prefix + harness.boxes[0].text + "\n");
        // A failed export keeps the shown result and leaves its export controls enabled.
        EXPECT_TRUE(window->result.has_value());
        EXPECT_TRUE(window->results->export_npz_button()->isEnabled());
        EXPECT_TRUE(window->save_all_npz_action->isEnabled());
    }
    // The failed exports did not replace or remove the blocking file.
    EXPECT_TRUE(fs::is_regular_file(folder() / "blocker"));
}

// Every result export dialog starts where the last export went, also in the
// next window (the next start of the program); the log dialog is not an export.
TEST_F(Exports, ResultDialogsStartInTheLastExportFolder) {
    window->show_result(fit("sample.phd", "poisson_wls"));
    const fs::path out = folder() / "out";
    fs::create_directories(out);
    // A full path with its extension, in a folder other than the decay's.
    answer = QString::fromStdString((out / "archive.npz").string());
    window->_export_npz();
    ASSERT_TRUE(fs::exists(out / "archive.npz"));
    // Cancelling the next two dialogs records only where they start.
    calls.clear();
    answer.clear();
    window->_export_traces();
    window->_export_figures();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].start, QString::fromStdString((out / "sample_poisson_wls_traces.txt").string()));
    EXPECT_EQ(calls[1].start, QString::fromStdString(out.string()));

    // A CSV written elsewhere moves the start for the window's own dialogs too.
    const fs::path tables = folder() / "tables";
    // The populations panel uses the harness's own save queue and start record instead of the
    // window's hooks. Its start still follows the last export folder.
    harness.next_saves.push_back(QString::fromStdString((tables / "p.csv").string()));
    window->results->populations_panel()->_export_populations();
    ASSERT_TRUE(fs::exists(tables / "p.csv"));
    ASSERT_EQ(harness.save_starts.size(), 1);
    EXPECT_EQ(harness.save_starts[0], QString::fromStdString((out / "sample_poisson_wls_populations.csv").string()));

    // A new window from the same harness stands for the next program start. Its distribution
    // dialog starts in tables, where the CSV went.
    window = harness.make_window();
    window->show_result(fit("sample.phd", "poisson_wls"));
    window->results->populations_panel()->_export_distribution();
    ASSERT_EQ(harness.save_starts.size(), 2);
    EXPECT_EQ(harness.save_starts[1], QString::fromStdString((tables / "sample_poisson_wls_distribution.csv").string()));
}

// The summary copies its numbers unrounded and without thousands separators;
// text rows copy as shown.
TEST_F(Exports, CopiedSummaryHoldsTheUnroundedNumbers) {
    window->show_result(fit("sample.phd", "poisson_wls"));
    const backend::FitResult& r = *window->result;
    std::map<QString, QString> copied;
    // Each nonempty line must split into exactly one label and one value.
    for (const QString& line : table_as_tsv(*window->results->summary_table()).split('\n', Qt::SkipEmptyParts)) {
        const QStringList cells = line.split('\t');
        ASSERT_EQ(cells.size(), 2) << line.toStdString();
        copied[cells[0]] = cells[1];
    }
    // Exact equality of doubles requires the copied text to convert back to the very value, which
    // any rounding would break.
    EXPECT_EQ(copied.at("Selected lambda").toDouble(), r.lambda_used);
    EXPECT_EQ(copied.at("Pearson chi-square / bin").toDouble(), r.pearson_chi_square_per_bin);
    EXPECT_EQ(copied.at("Background").toDouble(), r.background);
    bool plain = false;
    EXPECT_EQ(copied.at("Fitted bins").toDouble(&plain), static_cast<double>(r.time_ns.size()));
    EXPECT_TRUE(plain) << copied.at("Fitted bins").toStdString();
    // Text rows such as the decay's file name are copied as displayed.
    EXPECT_EQ(copied.at("Decay"), QStringLiteral("sample.phd"));
}

TEST_F(Exports, LogCanBeSavedWhileAFitRuns) {
    test::load_inputs(*window, harness, test::small_record().decay, test::small_record().irf);
    test::set_small_settings(*window);
    {
        // Holding the fit keeps the worker waiting after its banner.
        const test::FitHold hold(*window);
        window->_start_fit();
        QElapsedTimer timer;
        timer.start();
        // Runs the event loop in 20 ms slices until the line naming the decay input curve appears,
        // giving up after 30 s; the assert below then catches a fit that never got going.
        while (!log().contains(QStringLiteral("Decay input curve: 0")) && timer.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_TRUE(window->_busy);
        // A snapshot of the log while the fit is held. The saved file must match it exactly.
        const QString so_far = log();
        answer = in_folder("during.txt");
        window->_save_log();
        EXPECT_EQ(read_file(folder() / "during.txt"), so_far.toUtf8().toStdString());
        EXPECT_TRUE(so_far.contains(QStringLiteral("Starting Poisson-weighted chi-square fit\n")));
    }
    // Leaving the block released the hold, and the fit is then waited for until it finishes.
    ASSERT_TRUE(test::wait_for_fit(*window));
}

}  // namespace
}  // namespace velorin::gui
