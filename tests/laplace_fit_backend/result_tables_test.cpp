// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/result_tables.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "laplace_fit_backend/npz_probe.h"
#include "support/file_size_limit.h"

namespace velorin::backend {
namespace {

namespace fs = std::filesystem;

// The folder is created once per process by the static initialiser and wiped on first use. The
// process id in its name keeps parallel test processes apart.
fs::path scratch_folder() {
    static const fs::path folder = [] {
        fs::path f = fs::path(VELORIN_BINARY_DIR) / "test_output" / ("result_tables_" + std::to_string(::getpid()));
        fs::remove_all(f);
        fs::create_directories(f);
        return f;
    }();
    return folder;
}

// The table as Python's csv module and numpy.genfromtxt read it.
std::optional<nlohmann::json> read_back(const fs::path& path) {
    // The reader script is found beside the test data folder. Its stderr is merged into the pipe,
    // so a failure message can carry the script's own error text.
    const std::string script = (fs::path(VELORIN_TEST_DATA_DIR).parent_path() / "support" / "read_csv.py").string();
    FILE* pipe = ::popen((test::numpy_python() + " '" + script + "' '" + path.string() + "' 2>&1").c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    // A non-zero exit from the script records its output as the failure and yields no table.
    // Otherwise the output is JSON, with "rows" as raw fields and "columns" as parsed by header
    // name.
    if (::pclose(pipe) != 0) {
        ADD_FAILURE() << text;
        return std::nullopt;
    }
    return nlohmann::json::parse(text);
}

// A result with a 4-point grid whose values need every digit to round-trip.
FitResult small_result() {
    FitResult r;
    r.fit_method = "poisson_wls";
    // A name a spreadsheet would evaluate, with a comma to quote, in a folder the tables leave out.
    r.data_path = "/records/=run 1,a.phu";
    // 0.1 + 0.2 is 0.30000000000000004 and 1/3 needs 17 digits too, so any rounding in the table
    // shows in the exact comparisons below.
    r.tau_ns = {1000.0, 10.0, 0.1 + 0.2, 1e-3};
    r.alpha = {0.0, 1.0 / 3.0, 2.5e-17, 7.0};
    r.photon_fractions = {0.0, 0.6, 0.1, 0.3};
    // The shortest text that reads back as this value is 162.3776739188721, as the expected row at
    // 558 shows.
    r.lambda_used = 162.37767391887209;
    r.offset_used = -3.024;
    r.wls_chi_square_per_bin = 1.0 / 7.0;
    r.pearson_chi_square_per_bin = 0.98;
    r.poisson_deviance_per_bin = 1.01;
    return r;
}

TEST(ResultTables, FieldsFollowRfc4180) {
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {"plain.phu", "plain.phu"},
        {"a,b.phu", "\"a,b.phu\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"", ""},
    };
    // Fields containing a comma, quote or newline are wrapped in quotes, with inner quotes
    // doubled; an empty text stays an empty field.
    for (const auto& c : cases) EXPECT_EQ(csv_field(c.text), c.field) << c.text;
    // A record joins its fields with commas and ends in CRLF, so an empty last field leaves a
    // trailing comma.
    EXPECT_EQ(csv_record({"a", "b,c", ""}), "a,\"b,c\",\r\n");
}

TEST(ResultTables, DistributionReadsBackBitForBitWithTheBand) {
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    const FitResult r = small_result();
    BootstrapResult b;
    b.photon_fraction_p16 = {0.0, 0.55, 0.05, 0.25};
    // Values near 1e-300 check that tiny numbers survive the text form without being flushed to
    // zero.
    b.photon_fraction_p84 = {1e-300, 0.65, 0.15, 0.35};
    b.photon_fraction_low68 = {0.0, 0.56, 0.07, 0.26};
    b.photon_fraction_high68 = {2e-300, 0.66, 0.17, 0.36};
    const fs::path path = write_table(scratch_folder() / "distribution.csv", distribution_csv(r, &b));
    const auto got = read_back(path);
    ASSERT_TRUE(got);
    const auto& rows = (*got)["rows"];
    // The header comes first, then one row per grid point, four here.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], nlohmann::json({"tau_ns", "k_per_ns", "amplitude", "photon_fraction", "photon_fraction_p16",
                                       "photon_fraction_p84", "photon_fraction_low68", "photon_fraction_high68",
                                       "file", "method", "lambda"}));
    const auto& c = (*got)["columns"];
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(c["tau_ns"][j].get<double>(), r.tau_ns[j]);
        EXPECT_EQ(c["k_per_ns"][j].get<double>(), 1.0 / r.tau_ns[j]);
        EXPECT_EQ(c["amplitude"][j].get<double>(), r.alpha[j]);
        EXPECT_EQ(c["photon_fraction"][j].get<double>(), r.photon_fractions[j]);
        EXPECT_EQ(c["photon_fraction_p84"][j].get<double>(), b.photon_fraction_p84[j]);
        EXPECT_EQ(c["photon_fraction_low68"][j].get<double>(), b.photon_fraction_low68[j]);
        EXPECT_EQ(c["photon_fraction_high68"][j].get<double>(), b.photon_fraction_high68[j]);
        // The folder is dropped from the path. The name starting with = gets an apostrophe so a
        // spreadsheet reads it as text, and the comma is quoted.
        EXPECT_EQ(c["file"][j], "'=run 1,a.phu");
        EXPECT_EQ(c["method"][j], "poisson_wls");
        EXPECT_EQ(c["lambda"][j].get<double>(), r.lambda_used);
    }
    // Without a bootstrap there is no band; the fit's columns still end each row.
    EXPECT_EQ(distribution_csv(r).rfind("tau_ns,k_per_ns,amplitude,photon_fraction,file,method,lambda\r\n"
                                        "1000.0,0.001,0.0,0.0,\"'=run 1,a.phu\",poisson_wls,162.3776739188721\r\n",
                                        0),
              0u);
}

TEST(ResultTables, PopulationsAndBatchTableReadBack) {
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    const FitResult r = small_result();
    const PopulationAnalysis analysis = analyse_populations(r);
    ASSERT_EQ(analysis.populations.size(), 2u);  // 1 ps against the grid end, and 10 ns

    const fs::path pops = write_table(scratch_folder() / "populations.csv", populations_csv(r, analysis));
    const auto p = read_back(pops);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["rows"][0].back(), "lambda");
    EXPECT_EQ((*p)["columns"]["file"], nlohmann::json({"'=run 1,a.phu", "'=run 1,a.phu"}));
    EXPECT_EQ((*p)["columns"]["method"], nlohmann::json({"poisson_wls", "poisson_wls"}));
    EXPECT_EQ((*p)["columns"]["lambda"][1].get<double>(), r.lambda_used);
    // The first population sits at the grid's end and the second does not.
    EXPECT_EQ((*p)["columns"]["at_grid_end"], nlohmann::json({"true", "false"}));
    EXPECT_EQ((*p)["columns"]["photon_fraction"][1].get<double>(), analysis.populations[1].photon_fraction);
    EXPECT_EQ((*p)["columns"]["tau_geometric_ns"][0].get<double>(), analysis.populations[0].tau_geometric_ns);

    // A batch: one fit, one failure whose message needs quoting.
    const std::string text = batch_table_header() + batch_table_row("data/a,1.phu", r, analysis) +
                             batch_table_failure_row("b.phu", 2, "poisson_wls", "b.phu: bad \"header\"\nline two");
    const fs::path table = write_table(scratch_folder() / "nested" / "results.csv", text);
    const auto t = read_back(table);
    ASSERT_TRUE(t);
    const auto& rows = (*t)["rows"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][0], "data/a,1.phu");
    EXPECT_EQ(rows[2].back(), "b.phu: bad \"header\"\nline two");
    // Every row, including the failed one, must have as many fields as the header.
    EXPECT_EQ(rows[1].size(), rows[0].size());
    EXPECT_EQ(rows[2].size(), rows[0].size());
    const auto& c = (*t)["columns"];
    EXPECT_EQ(c["lambda"][0].get<double>(), r.lambda_used);
    EXPECT_EQ(c["wls_chi_square_per_bin"][0].get<double>(), 1.0 / 7.0);
    EXPECT_EQ(c["amplitude_mean_ns"][0].get<double>(), analysis.averages.amplitude_mean_ns);
    // An absent value is written as an empty field, which the numpy reader turns into nan; the
    // failed row has no λ.
    EXPECT_EQ(c["rise_time_ns"][0], "nan");  // absent: an empty field, read as missing
    EXPECT_EQ(c["lambda"][1], "nan");
}

// With a bootstrap every population carries its intervals, and the failed
// decay's row still has the header's width.
TEST(ResultTables, BatchTableWithBootstrapIntervals) {
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    const FitResult r = small_result();
    const PopulationAnalysis analysis = analyse_populations(r);
    ASSERT_EQ(analysis.populations.size(), 2u);
    BootstrapResult b;
    b.samples = 10;
    // Two populations are given bootstrap ranges, and only the second has values set, so its
    // columns show they come from their own entry.
    b.populations.resize(2);
    b.populations[1].tau_geometric_ns = {9.5, 10.25};
    b.populations[1].photon_fraction = {0.25, 1.0};
    // Passing true makes the header and the failure row carry the interval columns.
    const std::string text = batch_table_header(true) + batch_table_row("a.phu", r, analysis, &b) +
                             batch_table_failure_row("b.phu", 0, "poisson_wls", "failed", true);
    const auto t = read_back(write_table(scratch_folder() / "results.csv", text));
    ASSERT_TRUE(t);
    const auto& rows = (*t)["rows"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].size(), rows[0].size());
    EXPECT_EQ(rows[2].size(), rows[0].size());
    const auto& c = (*t)["columns"];
    EXPECT_EQ(c["pop2_tau_low68_ns"][0].get<double>(), 9.5);
    EXPECT_EQ(c["pop2_tau_high68_ns"][0].get<double>(), 10.25);
    EXPECT_EQ(c["pop2_photon_fraction_high68"][0].get<double>(), 1.0);
    // The table has columns for a third population, which stay empty because neither the fit nor
    // the bootstrap has one.
    EXPECT_EQ(c["pop3_tau_low68_ns"][0], "nan");  // no third population
    EXPECT_EQ(c["error"][1], "failed");
    // Without a bootstrap the table keeps its columns.
    EXPECT_EQ(batch_table_header().find("low68"), std::string::npos);
}

TEST(ResultTables, AFailedWriteKeepsTheOldFile) {
    const fs::path folder = scratch_folder() / "locked";
    fs::create_directories(folder);
    const fs::path path = folder / "populations.csv";
    write_table(path, "old\r\n");
    // The folder becomes read-only, so nothing new can be created in it.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    // A process that can still write here, such as one running as root, would defeat the test.
    // Write rights are restored before skipping so that the folder can be cleaned up.
    if (::access(folder.c_str(), W_OK) == 0) {
        fs::permissions(folder, fs::perms::owner_all);
        GTEST_SKIP() << "running with rights that ignore folder permissions";
    }
    // The write must fail with some Error. Full rights are restored afterwards so the old file can
    // be read and the folder wiped on the next run.
    EXPECT_THROW(write_table(path, "new\r\n"), Error);
    fs::permissions(folder, fs::perms::owner_all);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old\r\n");
}

// A write that fails part-way (the disk fills up; here a file size limit, which
// binds root too) must leave the old file whole, not a truncated new one.
TEST(ResultTables, AWriteThatRunsOutOfRoomKeepsTheOldFile) {
    const fs::path path = scratch_folder() / "full.csv";
    write_table(path, "old\r\n");
    // One MiB of text against a 4096-byte limit; the helper reports how the write ended as a
    // string.
    EXPECT_EQ(test::write_under_size_limit(4096, [&] { write_table(path, std::string(1 << 20, 'x')); }),
              "failed with FileAccessError");
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old\r\n");
}

}  // namespace
}  // namespace velorin::backend
