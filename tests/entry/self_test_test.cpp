// SPDX-License-Identifier: MIT
// The packaged self-test, run in-process on small simulated records: its exit
// statuses, the artefacts it writes, its failure reports and its own PHU file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/decay_simulation.h"
#include "entry/self_test.h"
#include "entry/self_test_phu.h"
#include "gui/qt_test_app.h"
#include "histogram_file_io/histogram_writers.h"
#include "histogram_file_io/phu_tag_types.h"
#include "laplace_fit_backend/histogram_loading.h"
#include "laplace_fit_backend/npz_probe.h"

namespace fs = std::filesystem;
namespace hfio = velorin::histogram_file_io;
using velorin::entry::internal::_self_test;

namespace {

// Reads the whole file as raw bytes. A missing file gives an empty string rather than an
// exception, so a failure message built from an absent error report is simply empty.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary ofstream is destroyed at the end of the statement, so the file is flushed and
// closed before any later run reads it.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Collects only the plain names of the folder's direct entries, so tests compare folder contents
// as sets regardless of order. It throws if the folder does not exist.
std::set<std::string> files_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// The nine files a passing run leaves in its output folder. The error report is not among them,
// and the tests that seed stale copies iterate over this list.
const std::set<std::string> SUCCESS_ARTEFACTS = {
    "selftest_generic_two_column.txt", "selftest_four_channels.phu", "selftest_result.npz",
    "selftest_unweighted_nnls_result.npz", "selftest_poisson_mle_result.npz", "selftest_input.png",
    "selftest_fit.png", "selftest_diagnostics.png", "selftest_log.txt"};

// The text of a member holding a string, as read_npz.py writes it (code points).
std::string npz_text(const nlohmann::json& member) {
    // Each element of member["value"] is narrowed to one char, so only code points below 256
    // survive intact; that is enough for the ASCII method names compared below.
    std::string text;
    for (const auto& c : member["value"]) text += static_cast<char>(c.get<int>());
    return text;
}

class SelfTest : public ::testing::Test {
protected:
    // Creates the shared Qt application before anything draws and stops the test early if the
    // scratch folder could not be made. Every input and output of a test is then placed under
    // root_, which is removed together with dir_.
    void SetUp() override {
        velorin::test::qt_application();
        ASSERT_TRUE(dir_.isValid());
        root_ = dir_.path().toStdString();
    }

    // 512 bins, IRF peak at 16 ns: the self-test's window (from bin 100 to
    // 40 ns) holds the peak after its 20 background bins at 0.1 and 0.128 ns.
    static const velorin::core::SimulatedRecord& record() {
        // Built once on first use and shared by every test of the fixture. The fixed seed gives
        // the same counts on each run, so outcomes such as a passing fit repeat.
        static const velorin::core::SimulatedRecord simulated = [] {
            velorin::core::DecaySimulationSettings s;
            s.bins = 512;
            s.bin_width_ns = 0.1;
            s.irf_position_ns = 16.0;
            s.lifetimes_ns = {0.8, 4.0};
            s.fractions = {0.5, 0.5};
            s.peak_counts = 3000.0;
            s.background = 2.0;
            s.seed = 7;
            return velorin::core::simulate_decay(s);
        }();
        return simulated;
    }

    // The simulated decay and IRF as single-curve PHU files with 0.1 ns bins.
    std::pair<fs::path, fs::path> phu_inputs() {
        // Rewritten on each call into this test's own folder. The decay and the IRF go into
        // separate one-curve files, both at 0.1 ns per bin.
        const fs::path decay = root_ / "decay.phu";
        const fs::path irf = root_ / "irf.phu";
        hfio::write_phu(decay, {{record().decay, 0.1}});
        hfio::write_phu(irf, {{record().irf, 0.1}});
        return {decay, irf};
    }

    fs::path phd_file() {
        // The IRF again, this time as a PHD file with 0.128 ns bins. It serves as the optional
        // fourth argument that the self-test's PHD check reads.
        const fs::path phd = root_ / "check.phd";
        hfio::write_phd(phd, {record().irf, 0.128});
        return phd;
    }

    // Passes the paths as plain strings, as a command line would, and returns the exit status. The
    // tests expect 0 for a pass, 1 for a failed step and 2 for a wrong argument count.
    int run(const std::vector<fs::path>& arguments) {
        std::vector<std::string> texts;
        for (const auto& a : arguments) texts.push_back(a.string());
        return _self_test(texts);
    }

    QTemporaryDir dir_;
    fs::path root_;
};

TEST_F(SelfTest, AnArgumentCountOtherThanThreeOrFourWritesNothing) {
    const fs::path out = root_ / "out";
    // Zero and two arguments fall short of three and five is one past four. For each, the status
    // is 2 and not even the output folder appears.
    const std::vector<std::vector<fs::path>> cases = {
        {},
        {root_ / "decay.phu", root_ / "irf.phu"},
        {root_ / "decay.phu", root_ / "irf.phu", out, root_ / "a.phd", root_ / "extra"},
    };
    for (const auto& arguments : cases) {
        EXPECT_EQ(run(arguments), 2) << arguments.size() << " arguments";
        EXPECT_FALSE(fs::exists(out)) << arguments.size() << " arguments";
    }
}

TEST_F(SelfTest, PassesOnGoodInputsAndWritesEveryArtefact) {
    const auto [decay, irf] = phu_inputs();
    const fs::path out = root_ / "deeper" / "out";  // missing parents are created
    // The buffers are saved so the test can check afterwards that std::cout and std::cerr point to
    // them again, although the run captures the fits' console output for its log.
    std::streambuf* const cout_before = std::cout.rdbuf();
    std::streambuf* const cerr_before = std::cerr.rdbuf();

    // On failure the message shows the run's error report, or nothing if no report was written.
    ASSERT_EQ(run({decay, irf, out, phd_file()}), 0) << read_text(out / "selftest_error.txt");

    EXPECT_EQ(std::cout.rdbuf(), cout_before);
    EXPECT_EQ(std::cerr.rdbuf(), cerr_before);
    EXPECT_EQ(files_in(out), SUCCESS_ARTEFACTS);
    // The two-column file holds fixed numbers, not the simulated record: three rows at 0.2 ns
    // steps.
    EXPECT_EQ(read_text(out / "selftest_generic_two_column.txt"), "time_ns signal\n0.0 10\n0.2 7.5\n0.4 3\n");
    // 960 bytes is an 808-byte header followed by four curves of 8, 9, 10 and 11 four-byte counts,
    // that is 32 + 36 + 40 + 44 = 152 bytes.
    EXPECT_EQ(fs::file_size(out / "selftest_four_channels.phu"), 960u);

    // The log: the fits' captured output first, then the window's log view.
    const std::string log = read_text(out / "selftest_log.txt");
    // The window's greeting marks where its log view begins. A position above zero proves that
    // captured fit output was written before it.
    const auto ready = log.find("Ready. Load a decay");
    ASSERT_NE(ready, std::string::npos) << log;
    EXPECT_GT(ready, 0u) << "no fit output precedes the window's log";

    for (const char* name : {"selftest_input.png", "selftest_fit.png", "selftest_diagnostics.png"}) {
        const QImage image(QString::fromStdString((out / name).string()));
        ASSERT_FALSE(image.isNull()) << name;
        // 90 dots per inch expressed per metre (0.0254 m to the inch, about 3543), allowing 1 for
        // the rounding of the stored value.
        EXPECT_NEAR(image.dotsPerMeterX(), 90.0 / 0.0254, 1.0) << name;
    }

    // Reading the archives needs python3 with numpy. Without it the test is skipped here, after
    // the file checks above have already run.
    if (!velorin::test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not installed: archives not read";
    const std::vector<std::pair<std::string, std::string>> archives = {
        {"selftest_result.npz", "poisson_wls"},
        {"selftest_unweighted_nnls_result.npz", "unweighted_nnls"},
        {"selftest_poisson_mle_result.npz", "poisson_mle"},
    };
    for (const auto& [name, method] : archives) {
        const auto members = velorin::test::read_npz(out / name);
        ASSERT_TRUE(members) << name;
        const nlohmann::json fit_method = velorin::test::member(*members, "fit_method");
        ASSERT_FALSE(fit_method.is_null()) << name;
        EXPECT_EQ(npz_text(fit_method), method) << name;
        // All three fits, one per method, record the 0.1 ns bin width of the PHU inputs and the
        // same M of 15.
        EXPECT_EQ(velorin::test::member(*members, "config_dt")["value"].get<double>(), 0.1) << name;
        EXPECT_EQ(velorin::test::member(*members, "config_M")["value"].get<int>(), 15) << name;
    }
}

TEST_F(SelfTest, ADecayWithoutBinWidthIsFittedWithTheDefaultBinWidth) {
    const auto [decay_phu, irf] = phu_inputs();
    // A marker export without "#ns/channel": the loader reports no bin width.
    std::string marker = "#counts\n";
    // Counts are cast to whole numbers, one per line under a lone "#counts" header, so the loader
    // finds counts but no ns/channel line.
    for (const double c : record().decay) marker += std::to_string(static_cast<long long>(c)) + "\n";
    const fs::path decay = root_ / "decay.dat";
    write_text(decay, marker);
    // Confirms the premise: the loader finds no bin width in this file, so any width the fit uses
    // comes from elsewhere.
    ASSERT_FALSE(velorin::backend::load_picoharp(decay).bin_width_ns.has_value());

    const fs::path out = root_ / "out";
    ASSERT_EQ(run({decay, irf, out}), 0) << read_text(out / "selftest_error.txt");
    if (!velorin::test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not installed: archive not read";
    const auto members = velorin::test::read_npz(out / "selftest_result.npz");
    ASSERT_TRUE(members);
    // With no width in the decay file the fit runs at 0.128 ns, even though the IRF file carries
    // 0.1 ns.
    EXPECT_EQ(velorin::test::member(*members, "config_dt")["value"].get<double>(), 0.128);
    // The 40 ns window end is converted with that width, giving 312.5 bins, which the archive
    // holds as 312.
    EXPECT_EQ(velorin::test::member(*members, "stop_data")["value"].get<int>(), 312);  // 40 / 0.128
}

TEST_F(SelfTest, ASecondRunOverwritesTheArtefactsOfAnEarlierOne) {
    const auto [decay, irf] = phu_inputs();
    const fs::path out = root_ / "out";
    // Every success artefact is seeded with "stale". A pass must replace each one, so any file the
    // run failed to rewrite would still read "stale".
    fs::create_directories(out);
    for (const auto& name : SUCCESS_ARTEFACTS) write_text(out / name, "stale");

    ASSERT_EQ(run({decay, irf, out}), 0) << read_text(out / "selftest_error.txt");
    for (const auto& name : SUCCESS_ARTEFACTS) EXPECT_NE(read_text(out / name), "stale") << name;
}

TEST_F(SelfTest, ARunStartsByRemovingTheArtefactsOfEarlierRunsAndNothingElse) {
    const auto [decay, irf] = phu_inputs();
    const fs::path out = root_ / "out";
    fs::create_directories(out);
    // Seeds every name on the self-test's own artefact list before each of the two runs below.
    const auto write_stale = [&] {
        for (const char* name : velorin::entry::SELF_TEST_ARTEFACTS) write_text(out / name, "stale");
    };
    // These names either share the selftest_ prefix or extend an artefact name. A run that deleted
    // by prefix or pattern instead of by exact name would remove them.
    const std::set<std::string> foreign = {"notes.txt", "selftest_notes.txt", "selftest_log.txt.bak"};
    for (const auto& name : foreign) write_text(out / name, "keep");

    // A failing run leaves its error file, not an older run's archives or images.
    write_stale();
    // The missing decay fails the run. The stale archives and images are gone, while the fresh
    // error report and the foreign files remain.
    EXPECT_EQ(run({root_ / "missing.phu", irf, out}), 1);
    std::set<std::string> expected = foreign;
    expected.insert("selftest_error.txt");
    EXPECT_EQ(files_in(out), expected);

    // A passing run leaves no older error file.
    write_stale();
    ASSERT_EQ(run({decay, irf, out}), 0) << read_text(out / "selftest_error.txt");
    // After a pass no error report is left, neither the failed run's nor a seeded one.
    EXPECT_FALSE(fs::exists(out / "selftest_error.txt"));
    for (const auto& name : foreign) EXPECT_EQ(read_text(out / name), "keep") << name;
}

TEST_F(SelfTest, ADecayThatCannotBeLoadedLeavesOnlyTheErrorFile) {
    const auto [decay_phu, irf] = phu_inputs();
    const fs::path missing = root_ / "no such decay.phd";
    std::string loader_message;
    // Asks the loader directly for its message on the same missing path, so the report can be
    // checked for that exact text.
    try {
        velorin::backend::load_picoharp(missing);
    } catch (const std::exception& error) {
        loader_message = error.what();
    }
    ASSERT_FALSE(loader_message.empty());

    const fs::path out = root_ / "out";
    EXPECT_EQ(run({missing, irf, out}), 1);
    EXPECT_EQ(files_in(out), std::set<std::string>{"selftest_error.txt"});
    const std::string report = read_text(out / "selftest_error.txt");
    // The report names the error class followed by the loader's message verbatim on its own line,
    // and it names the step where loading failed.
    EXPECT_NE(report.find("MissingFileError: " + loader_message + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("step 4"), std::string::npos) << report;
}

TEST_F(SelfTest, AFourthArgumentThatIsNotAPhdFileFailsThePhdCheck) {
    const auto [decay, irf] = phu_inputs();
    const fs::path text = root_ / "histogram.txt";
    hfio::write_generic_ascii(text, {record().irf, 0.1});
    // Neither candidate is a PHD file, although each loads as a single curve, so both must fail
    // the PHD check.
    for (const fs::path& fourth : {decay, text}) {  // both load, as one curve of another format
        // A separate output folder per candidate keeps the first run's report from being read for
        // the second.
        const fs::path out = root_ / ("out_" + fourth.filename().string());
        EXPECT_EQ(run({decay, irf, out, fourth}), 1) << fourth;
        const std::string report = read_text(out / "selftest_error.txt");
        EXPECT_NE(report.find("SelfTestCheckError: Packaged PicoHarp PHD parser failed.\n"), std::string::npos)
            << report;
        // After the failed check neither the fit archive nor the log exists.
        EXPECT_FALSE(fs::exists(out / "selftest_result.npz")) << fourth;
        EXPECT_FALSE(fs::exists(out / "selftest_log.txt")) << fourth;
    }
}

TEST_F(SelfTest, AFailingFitEndsInTheErrorFileWithTheStreamsRestored) {
    // Too short for the fit window (stop bin 400 at 0.1 ns): run_fit refuses it.
    const fs::path decay = root_ / "short.phu";
    const fs::path irf = root_ / "irf.phu";
    // Only the first 300 bins are kept, 30 ns at 0.1 ns, which is fewer than the 400 bins up to
    // the 40 ns window end.
    hfio::write_phu(decay, {{std::vector<double>(record().decay.begin(), record().decay.begin() + 300), 0.1}});
    hfio::write_phu(irf, {{record().irf, 0.1}});
    std::streambuf* const cout_before = std::cout.rdbuf();
    std::streambuf* const cerr_before = std::cerr.rdbuf();

    const fs::path out = root_ / "out";
    // The fit fails while output is being captured, yet both streams must afterwards point to
    // their original buffers.
    EXPECT_EQ(run({decay, irf, out}), 1);
    EXPECT_EQ(std::cout.rdbuf(), cout_before);
    EXPECT_EQ(std::cerr.rdbuf(), cerr_before);
    // The two files written by the steps before the fit remain. The failed fit adds no archive,
    // images or log beside the report.
    EXPECT_EQ(files_in(out), (std::set<std::string>{"selftest_generic_two_column.txt", "selftest_four_channels.phu",
                                                     "selftest_error.txt"}));
    const std::string report = read_text(out / "selftest_error.txt");
    // The report opens with the failing step's number and name, followed by the error class on the
    // next line.
    EXPECT_NE(report.find("Self-test failed in step 9 (running the poisson_wls fit)\nInvalidValueError: "),
              std::string::npos)
        << report;
}

TEST(SelfTestOutputFolder, AFolderThatCannotBeMadeGivesStatusOneAndNoFile) {
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    // A regular file where a folder is needed makes creating the output folder impossible. With no
    // folder there is nowhere to put an error report, so the scratch folder keeps only the
    // blocking file.
    write_text(root / "a file", "x");
    EXPECT_EQ(_self_test({"decay.phu", "irf.phu", (root / "a file" / "out").string()}), 1);
    EXPECT_EQ(files_in(root), std::set<std::string>{"a file"});
}

// ---- The self-test's own PHU file, byte by byte ----

template <typename T>
T field(const std::string& bytes, std::size_t offset) {
    // memcpy reads sizeof(T) bytes at any offset without alignment requirements. The caller must
    // keep offset + sizeof(T) within the string.
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);  // little-endian host
    return value;
}

std::string ident(const std::string& bytes, std::size_t offset) {
    // Identifiers occupy 32 NUL-padded bytes. The name is the part before the first NUL, or all 32
    // bytes if there is none.
    const std::string raw = bytes.substr(offset, 32);
    return raw.substr(0, raw.find('\0'));
}

TEST(SelfTestPhu, TheFileFollowsTheTagTableByteForByte) {
    QTemporaryDir dir;
    const fs::path path = fs::path(dir.path().toStdString()) / "four.phu";
    // The counts the writer returns are kept so they can be compared with the file's bytes and
    // with what the loader reads back.
    const auto written = velorin::entry::internal::_write_self_test_phu(path);
    const std::string bytes = read_text(path);
    ASSERT_EQ(bytes.size(), 960u);
    // The first 16 bytes are two NUL-padded 8-byte fields: a format identifier and a version
    // string.
    EXPECT_EQ(bytes.substr(0, 16), std::string("PQHISTO\0" "1.0\0\0\0\0\0", 16));

    // Each tag is 48 bytes: a 32-byte NUL-padded name, a 4-byte index at +32 (-1 where the tag is
    // not per curve), a 4-byte type at +36 and an 8-byte value at +40.
    struct Tag {
        std::size_t offset;
        const char* name;
        std::int32_t index;
        std::uint32_t type;
        double value;  // integer tags compared after conversion
    };
    // Tags lie 48 bytes apart, except after HW_Type at 112, whose 24-byte string follows from 160
    // to 184. The per-curve triples repeat every 144 bytes for indices 0 to 3.
    const Tag tags[] = {
        {16, "HistoResult_NumberOfCurves", -1, hfio::TY_INT8, 4},
        {64, "HistoResult_BitsPerBin", -1, hfio::TY_INT8, 32},
        {112, "HW_Type", -1, hfio::TY_ANSISTRING, 17},
        {184, "HistResDscr_HistogramBins", 0, hfio::TY_INT8, 8},
        {232, "HistResDscr_MDescResolution", 0, hfio::TY_FLOAT8, 4e-12},
        {280, "HistResDscr_DataOffset", 0, hfio::TY_INT8, 808},
        {328, "HistResDscr_HistogramBins", 1, hfio::TY_INT8, 9},
        {376, "HistResDscr_MDescResolution", 1, hfio::TY_FLOAT8, 8e-12},
        {424, "HistResDscr_DataOffset", 1, hfio::TY_INT8, 840},
        {472, "HistResDscr_HistogramBins", 2, hfio::TY_INT8, 10},
        {520, "HistResDscr_MDescResolution", 2, hfio::TY_FLOAT8, 1.6e-11},
        {568, "HistResDscr_DataOffset", 2, hfio::TY_INT8, 876},
        {616, "HistResDscr_HistogramBins", 3, hfio::TY_INT8, 11},
        {664, "HistResDscr_MDescResolution", 3, hfio::TY_FLOAT8, 3.2e-11},
        {712, "HistResDscr_DataOffset", 3, hfio::TY_INT8, 916},
        {760, "Header_End", -1, hfio::TY_EMPTY8, 0},
    };
    for (const Tag& t : tags) {
        SCOPED_TRACE(t.offset);
        EXPECT_EQ(ident(bytes, t.offset), t.name);
        // Every byte after the name up to 32 must be NUL, not just the first one.
        EXPECT_EQ(bytes.substr(t.offset + std::strlen(t.name), 32 - std::strlen(t.name)),
                  std::string(32 - std::strlen(t.name), '\0'));
        EXPECT_EQ(field<std::int32_t>(bytes, t.offset + 32), t.index);
        EXPECT_EQ(field<std::uint32_t>(bytes, t.offset + 36), t.type);
        // Float tags are compared as doubles. All others read the 8 bytes as a signed integer, so
        // 4e-12 and 808 are each checked in their own encoding.
        if (t.type == hfio::TY_FLOAT8) EXPECT_EQ(field<double>(bytes, t.offset + 40), t.value);
        else EXPECT_EQ(field<std::int64_t>(bytes, t.offset + 40), static_cast<std::int64_t>(t.value));
    }
    // The HW_Type string: 16 characters padded with NULs to 24 bytes, placed directly after its
    // tag.
    EXPECT_EQ(bytes.substr(160, 24), std::string("MultiHarp 150 4N\0\0\0\0\0\0\0\0", 24));

    // The counts, curve after curve, and what the loader makes of the whole file.
    const std::size_t offsets[] = {808, 840, 876, 916};
    const auto curves = velorin::backend::load_histogram_curves(path);
    ASSERT_EQ(curves.size(), 4u);
    ASSERT_EQ(written.size(), 4u);
    for (std::size_t c = 0; c < 4; ++c) {
        ASSERT_EQ(written[c].size(), 8 + c);
        for (std::size_t k = 0; k < written[c].size(); ++k) {
            // Curve c holds 8 + c counts of (c+1)·100 + k, so curve 2 reads 300 to 309.
            EXPECT_EQ(written[c][k], (c + 1) * 100 + k);
            EXPECT_EQ(field<std::uint32_t>(bytes, offsets[c] + 4 * k), written[c][k]);
            EXPECT_EQ(curves[c].counts[k], written[c][k]);
        }
        EXPECT_EQ(curves[c].counts.size(), written[c].size());
        // Resolutions of 4, 8, 16 and 32 ps become 0.004 ns doubled per curve; curve 3, for
        // example, is 0.004 × 8 = 0.032 ns.
        EXPECT_DOUBLE_EQ(*curves[c].bin_width_ns, 0.004 * (1 << c));
        EXPECT_EQ(curves[c].source_format, "MultiHarp 150 PHU");
    }
}

TEST(SelfTestPhu, TheHeaderCarriesTheGivenDataOffsets) {
    // Offsets far from the file's real ones show that make_header writes the values it is given.
    // The header length stays 808 bytes.
    const std::string header = velorin::entry::make_header({1000, 2000, 3000, 4000});
    ASSERT_EQ(header.size(), 808u);
    // Each DataOffset value lies 40 bytes into its tag, at 280, 424, 568 and 712.
    EXPECT_EQ(field<std::int64_t>(header, 280 + 40), 1000);
    EXPECT_EQ(field<std::int64_t>(header, 424 + 40), 2000);
    EXPECT_EQ(field<std::int64_t>(header, 568 + 40), 3000);
    EXPECT_EQ(field<std::int64_t>(header, 712 + 40), 4000);
}

}  // namespace
