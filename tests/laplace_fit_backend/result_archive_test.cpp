// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/result_archive.h"

#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/paths.h"
#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/npz_probe.h"

namespace fs = std::filesystem;

namespace velorin::backend {
namespace {

// A hand-filled result with distinct values per member, so that a member
// written from the wrong field shows.
FitResult sample_result(bool with_lcurve, bool gaussian_without_irf) {
    FitResult r;
    // Three λ tests go with an L-curve; the fixed-strength archive is expected to report
    // config_n_lambda_test as 1.
    r.config.n_lambda_test = with_lcurve ? 3 : 1;
    r.config.use_gaussian_irf = gaussian_without_irf;
    r.config.fit_method = "unweighted_nnls";
    r.fit_method = r.config.fit_method;
    r.data_path = "/data/decay.phu";
    r.data_name = "decay.phu";
    r.region_deviance_per_bin = {1.5, 1.0, 0.5};
    r.warnings = {"a", "bc"};
    // In the Gaussian case irf_path, irf_raw, irf_curve_index and tau_rise_used stay at their
    // defaults; GaussianWithoutIrfStoresTheAbsentValues expects these to be written as empty text,
    // shape (0), -1 and nan.
    if (gaussian_without_irf) {
        r.irf_name = "Synthetic Gaussian";
        // Each cache row is a pair, so these two rows come back with shape (2, 2); in the other
        // branch the cache stays empty and is written with shape (0, 2).
        r.offset_cache = {{-1.5, 10.0}, {0.25, 7.5}};
    } else {
        r.irf_path = "/data/irf.phu";
        r.irf_name = "irf.phu";
        // Six IRF samples against five decay samples, so swapping the two members shows in the
        // shape as well as in the values.
        r.irf_raw = std::vector<double>{0.0, 9.0, 3.0, 1.0, 0.0, 0.0};
        r.irf_curve_index = 2;
        r.tau_rise_used = 1.896;
    }
    r.stop_data = 4;
    r.decay_raw = {1.0, 2.0, 3.0, 4.0, 5.0};
    r.time_ns = {0.0, 0.128, 0.256};
    r.irf_time_ns = {0.0, 0.128, 0.256};
    // Each series gets three values from its own base. For example, base 10 gives {10, 10.5, 11},
    // which is what raw_counts_cropped must read back as.
    auto fill = [](std::vector<double>& v, double base) { v = {base, base + 0.5, base + 1.0}; };
    fill(r.raw_counts, 10.0);
    fill(r.data_counts, 20.0);
    fill(r.fit_counts, 30.0);
    fill(r.fit_raw_mean, 40.0);
    fill(r.processed_irf, 50.0);
    fill(r.active_irf, 60.0);
    fill(r.poisson_sigma, 70.0);
    fill(r.poisson_weights, 80.0);
    fill(r.residuals_counts, 90.0);
    fill(r.normalized_residuals, 100.0);
    fill(r.weighted_residuals, 110.0);
    fill(r.pearson_residuals, 120.0);
    fill(r.raw_counts_normalized, 130.0);
    fill(r.fit_raw_mean_normalized, 140.0);
    fill(r.data_normalized, 150.0);
    fill(r.fit_normalized, 160.0);
    // The grid has four points, while the curves have three bins, so a grid member written from a
    // curve field changes shape.
    r.tau_ns = {100.0, 10.0, 1.0, 0.1};
    r.alpha = {0.0, 2.0, 1.0, 0.0};
    r.photon_fractions = {0.0, 0.95, 0.05, 0.0};
    r.raw_normalization_factor = 41.0;
    r.signal_normalization_factor = 21.0;
    r.lambda_used = 0.1;
    r.offset_used = -3.024;
    r.background = 12.5;
    r.background_variance = 0.25;
    r.alpha_regularization_scale = 21.0;
    r.sum_squared_residuals = 1.5;
    r.wls_chi_square = 2.5;
    // The per-bin figures are the totals over the three bins, e.g. 2.5 / 3 ≈ 0.833.
    r.wls_chi_square_per_bin = 2.5 / 3;
    r.pearson_chi_square = 3.5;
    r.pearson_chi_square_per_bin = 3.5 / 3;
    r.poisson_deviance = 4.5;
    r.poisson_deviance_per_bin = 1.5;
    r.elapsed_seconds = 0.042;
    r.data_curve_index = 1;
    // The four L-curve parts come back as members 87–90 in this order: λ values, residual norms,
    // regularization norms and corner index 1.
    if (with_lcurve) r.lcurve_data = FitLCurve{{0.01, 1.0, 100.0}, {5.0, 6.0, 9.0}, {3.0, 1.0, 0.5}, 1};
    return r;
}

// The archive's leading member names, in the order they are written, before the config_ members.
// There are 50 here; the tests take CONFIG_FIELDS to add 35 more and the region deviances and
// warnings 2, giving 50 + 35 + 2 = 87.
const std::vector<std::string> kFixedKeys = {
    "fit_method", "data_path", "irf_path", "data_name", "irf_name", "config_json", "stop_data", "t", "irf_time_ns",
    "data_raw", "irf_raw", "raw_counts_cropped", "data_counts", "fit_counts", "fit_raw_mean", "processed_irf",
    "active_irf", "tau", "alpha", "nph", "poisson_sigma", "poisson_weights", "residuals_counts",
    "normalized_residuals", "weighted_residuals", "pearson_residuals", "raw_counts_normalized",
    "fit_raw_mean_normalized", "data_normalized", "fit_normalized", "raw_normalization_factor",
    "signal_normalization_factor", "lambda_used", "offset_used", "tau_rise_used", "offset_cache", "rise_cache",
    "background", "background_variance", "alpha_regularization_scale", "sum_squared_residuals", "wls_chi_square",
    "wls_chi_square_per_bin", "pearson_chi_square", "pearson_chi_square_per_bin", "poisson_deviance",
    "poisson_deviance_per_bin", "elapsed_seconds", "data_curve_index", "irf_curve_index"};

// Builds the full expected member order. The fixed keys come first, then one config_<name> per
// config field in CONFIG_FIELDS order, then the deviances and warnings. Only with an L-curve are
// the four lcurve_ members appended, giving 91.
std::vector<std::string> expected_keys(bool with_lcurve) {
    std::vector<std::string> keys = kFixedKeys;
    for (const auto& field : CONFIG_FIELDS) keys.push_back("config_" + std::string(field.name));
    keys.emplace_back("region_deviance_per_bin");
    keys.emplace_back("warnings");
    if (with_lcurve)
        for (const char* k : {"lcurve_lambda_values", "lcurve_residual_norm", "lcurve_regularization_norm",
                              "lcurve_corner_index"})
            keys.emplace_back(k);
    return keys;
}

// Text members are stored as numpy <U strings, which are UTF-32, so the probe reports them as a
// list of code points. This builds the same list from a UTF-32 literal.
nlohmann::json code_points(const std::u32string& text) {
    nlohmann::json out = nlohmann::json::array();
    for (char32_t c : text) out.push_back(static_cast<std::uint32_t>(c));
    return out;
}

// Each test writes into its own folder under the build tree, named after the test. The folder is
// wiped first so that leftovers from an earlier run cannot satisfy the directory listings at 351
// and 422.
class ResultArchive : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::path(VELORIN_BINARY_DIR) / "test_output" /
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    // A failed numpy read records a failure but still returns an empty array. The later size
    // assertions then fail cleanly instead of indexing a null value.
    nlohmann::json read_back(const fs::path& archive) {
        auto members = test::read_npz(archive);
        if (!members) ADD_FAILURE() << "numpy could not read " << archive;
        return members.value_or(nlohmann::json::array());
    }
    fs::path folder_;
};

TEST_F(ResultArchive, FixedStrengthMembersInOrderWithTypesShapesAndValues) {
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    const FitResult r = sample_result(false, false);
    // save_result_npz returns the path it actually wrote, which must be the resolved form of the
    // path given.
    const fs::path written = save_result_npz(r, folder_ / "fixed.npz");
    EXPECT_EQ(written, resolve_path(folder_ / "fixed.npz"));
    const auto members = read_back(written);

    const auto keys = expected_keys(false);
    // This is an assertion rather than an expectation, because the loop below indexes members by
    // position.
    ASSERT_EQ(members.size(), 87u);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& m = members[i];
        EXPECT_EQ(m["name"], keys[i] + ".npy");
        // Every member must be compressed and must carry an NPY 1.0 header. In that header the
        // magic, length and header text together fill a multiple of 64 bytes, and the header text
        // ends in a newline.
        EXPECT_TRUE(m["deflated"]) << keys[i];
        EXPECT_TRUE(m["magic_ok"]) << keys[i];
        EXPECT_EQ(m["version"], nlohmann::json({1, 0})) << keys[i];
        EXPECT_EQ(m["header_total"].get<int>() % 64, 0) << keys[i];
        EXPECT_EQ(m["header"].get<std::string>().back(), '\n') << keys[i];
    }

    struct Expect {
        const char* key;
        const char* descr;
        std::vector<int> shape;
        nlohmann::json value;
    };
    // In numpy's codes, <U15 is little-endian UTF-32 holding 15 code points, <i8 is a 64-bit
    // integer, <f8 is a double and |b1 is a bool. An empty shape means a scalar, and the empty
    // offset_cache keeps its two columns as shape (0, 2).
    const Expect expects[] = {
        {"fit_method", "<U15", {}, code_points(U"unweighted_nnls")},
        {"data_path", "<U15", {}, code_points(U"/data/decay.phu")},
        {"irf_path", "<U13", {}, code_points(U"/data/irf.phu")},
        {"irf_name", "<U7", {}, code_points(U"irf.phu")},
        {"stop_data", "<i8", {}, 4},
        {"t", "<f8", {3}, {0.0, 0.128, 0.256}},
        {"data_raw", "<f8", {5}, {1.0, 2.0, 3.0, 4.0, 5.0}},
        {"irf_raw", "<f8", {6}, {0.0, 9.0, 3.0, 1.0, 0.0, 0.0}},
        {"raw_counts_cropped", "<f8", {3}, {10.0, 10.5, 11.0}},
        {"fit_raw_mean", "<f8", {3}, {40.0, 40.5, 41.0}},
        {"tau", "<f8", {4}, {100.0, 10.0, 1.0, 0.1}},
        {"nph", "<f8", {4}, {0.0, 0.95, 0.05, 0.0}},
        {"fit_normalized", "<f8", {3}, {160.0, 160.5, 161.0}},
        {"offset_used", "<f8", {}, -3.024},
        {"tau_rise_used", "<f8", {}, 1.896},
        {"offset_cache", "<f8", {0, 2}, nlohmann::json::array()},
        {"wls_chi_square_per_bin", "<f8", {}, 2.5 / 3},
        {"elapsed_seconds", "<f8", {}, 0.042},
        {"data_curve_index", "<i8", {}, 1},
        {"irf_curve_index", "<i8", {}, 2},
        {"config_fit_method", "<U15", {}, code_points(U"unweighted_nnls")},
        {"config_back", "|b1", {}, true},
        {"config_M", "<i8", {}, 500},
        {"config_dt", "<f8", {}, 0.128},
        {"config_n_lambda_test", "<i8", {}, 1},
        {"config_lambda_rule", "<U6", {}, code_points(U"lcurve")},
        // The newest member, after the other settings.
        {"config_kernel_bins", "<U7", {}, code_points(U"sampled")},
        // The fit's own doubts, after the settings: the regions' deviances and the warnings, a line each.
        {"region_deviance_per_bin", "<f8", {3}, nlohmann::json({1.5, 1.0, 0.5})},
        {"warnings", "<U4", {}, code_points(U"a\nbc")},
    };
    // Members are looked up by name here, so this table checks types and values independently of
    // the order checked above.
    for (const auto& e : expects) {
        const auto m = test::member(members, e.key);
        ASSERT_FALSE(m.is_null()) << e.key;
        EXPECT_EQ(m["descr"], e.descr) << e.key;
        EXPECT_EQ(m["shape"], nlohmann::json(e.shape)) << e.key;
        EXPECT_EQ(m["value"], e.value) << e.key;
    }
    // The dict text of a <U15 scalar is 56 characters long, so the two spaces after it show that
    // the padding is spaces. For the one-dimensional t, the 57 characters are exactly the dict,
    // with numpy's trailing comma in "(3,)".
    EXPECT_EQ(test::member(members, "fit_method")["header"].get<std::string>().substr(0, 58),
              "{'descr': '<U15', 'fortran_order': False, 'shape': (), }  ");
    EXPECT_EQ(test::member(members, "t")["header"].get<std::string>().substr(0, 57),
              "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }");

    std::u32string json;
    for (char c : config_json(r.config)) json.push_back(static_cast<unsigned char>(c));
    EXPECT_EQ(test::member(members, "config_json")["value"], code_points(json));
}

TEST_F(ResultArchive, LCurveAddsFourMembers) {
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    // The target has no extension, so the archive goes to lcurve.npz by the extension rule;
    // read_back uses the returned path.
    const auto members = read_back(save_result_npz(sample_result(true, false), folder_ / "lcurve"));
    const auto keys = expected_keys(true);
    ASSERT_EQ(members.size(), 91u);
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(members[i]["name"], keys[i] + ".npy");
    // The four L-curve members follow the 87 fixed-strength ones, at indices 87 to 90.
    EXPECT_EQ(members[87]["value"], nlohmann::json({0.01, 1.0, 100.0}));
    EXPECT_EQ(members[88]["value"], nlohmann::json({5.0, 6.0, 9.0}));
    EXPECT_EQ(members[89]["value"], nlohmann::json({3.0, 1.0, 0.5}));
    EXPECT_EQ(members[90]["descr"], "<i8");
    EXPECT_EQ(members[90]["shape"], nlohmann::json::array());
    // The corner index is an int64 scalar, not a one-element array.
    EXPECT_EQ(members[90]["value"], 1);
}

// With a bootstrap the archive holds it too: ten members after the others,
// each written from its own field (distinct values show a swap).
TEST_F(ResultArchive, BootstrapAddsTenMembersAfterTheOthers) {
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    BootstrapResult b;
    b.samples = 40;
    b.seed = 9;
    b.photon_fraction_low68 = {0.1, 0.2, 0.3};
    b.photon_fraction_high68 = {0.15, 0.25, 0.35};
    b.photon_fraction_p16 = {0.05, 0.18, 0.28};
    b.photon_fraction_p84 = {0.12, 0.22, 0.33};
    // The second population copies the first except for its geometric τ range. Only member at + 7
    // therefore differs between rows, which shows that each row comes from its own population.
    PopulationIntervals first;
    first.tau_mean_ns = {3.5, 4.5};
    first.tau_geometric_ns = {3.4, 4.4};
    first.fwhm_ns = {0.5, 0.9};
    first.photon_fraction = {0.6, 0.7};
    PopulationIntervals second = first;
    second.tau_geometric_ns = {10.0, 12.0};
    b.populations = {first, second};
    // The same boot.npz is written twice, once per case, so the second save also replaces the
    // first.
    for (const bool lcurve : {false, true}) {
        SCOPED_TRACE(lcurve ? "with an L-curve" : "fixed strength");
        const auto members = read_back(save_result_npz(sample_result(lcurve, false), folder_ / "boot.npz", &b));
        // The bootstrap members start right after the 87 or 91 members that come without a
        // bootstrap.
        const std::size_t at = lcurve ? 91 : 87;
        ASSERT_EQ(members.size(), at + 10);
        const std::vector<std::string> names = {
            "bootstrap_samples",        "bootstrap_seed",           "bootstrap_nph_low68",
            "bootstrap_nph_high68",     "bootstrap_nph_p16",        "bootstrap_nph_p84",
            "bootstrap_tau_mean_ns_68", "bootstrap_tau_geometric_ns_68", "bootstrap_fwhm_ns_68",
            "bootstrap_photon_fraction_68"};
        for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(members[at + i]["name"], names[i] + ".npy");
        // Sample count and seed are int64 scalars; the four photon-fraction bands are one value
        // per grid point.
        EXPECT_EQ(members[at]["descr"], "<i8");
        EXPECT_EQ(members[at]["value"], 40);
        EXPECT_EQ(members[at + 1]["value"], 9);
        EXPECT_EQ(members[at + 2]["value"], nlohmann::json({0.1, 0.2, 0.3}));
        EXPECT_EQ(members[at + 3]["value"], nlohmann::json({0.15, 0.25, 0.35}));
        EXPECT_EQ(members[at + 4]["value"], nlohmann::json({0.05, 0.18, 0.28}));
        EXPECT_EQ(members[at + 5]["value"], nlohmann::json({0.12, 0.22, 0.33}));
        EXPECT_EQ(members[at + 6]["value"], nlohmann::json({{3.5, 4.5}, {3.5, 4.5}}));
        EXPECT_EQ(members[at + 7]["value"], nlohmann::json({{3.4, 4.4}, {10.0, 12.0}}));
        EXPECT_EQ(members[at + 8]["value"], nlohmann::json({{0.5, 0.9}, {0.5, 0.9}}));
        // The per-population ranges are 2 × 2 arrays, with one row per population.
        EXPECT_EQ(members[at + 9]["shape"], nlohmann::json({2, 2}));
        EXPECT_EQ(members[at + 9]["value"], nlohmann::json({{0.6, 0.7}, {0.6, 0.7}}));
    }
}

TEST_F(ResultArchive, GaussianWithoutIrfStoresTheAbsentValues) {
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    const auto members = read_back(save_result_npz(sample_result(false, true), folder_ / "gauss.npz"));
    ASSERT_EQ(members.size(), 87u);
    const auto irf_path = test::member(members, "irf_path");
    // Empty text is stored as one zero code point, so its type is <U1, not a zero-width string.
    EXPECT_EQ(irf_path["descr"], "<U1");
    EXPECT_EQ(irf_path["value"], nlohmann::json::array());  // numpy strips the one zero code point
    EXPECT_EQ(irf_path["header_total"].get<int>() % 64, 0);
    EXPECT_EQ(test::member(members, "irf_name")["value"], code_points(U"Synthetic Gaussian"));
    EXPECT_EQ(test::member(members, "irf_raw")["shape"], nlohmann::json({0}));
    EXPECT_EQ(test::member(members, "irf_curve_index")["value"], -1);
    // JSON has no NaN, so the probe reports a NaN value as the string "nan".
    EXPECT_EQ(test::member(members, "tau_rise_used")["value"], "nan");
    // No rise cache is ever filled in, so it is written empty but keeps its two columns.
    EXPECT_EQ(test::member(members, "rise_cache")["shape"], nlohmann::json({0, 2}));
    EXPECT_EQ(test::member(members, "offset_cache")["shape"], nlohmann::json({2, 2}));
    EXPECT_EQ(test::member(members, "offset_cache")["value"], nlohmann::json({{-1.5, 10.0}, {0.25, 7.5}}));
}

// Only the decay of an image region carries its name, as the last member.
TEST_F(ResultArchive, ImageRegionIsTheLastMemberWhenSet) {
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    FitResult r = sample_result(false, false);
    // The region text is the only change from the fixed-strength sample.
    r.data_region = "rectangle 1,2,3,4 (9 pixels)";
    const auto members = read_back(save_result_npz(r, folder_ / "region.npz"));
    ASSERT_EQ(members.size(), 88u);  // the 87 of a fit without L-curve or bootstrap, then the region
    EXPECT_EQ(members.back()["name"], "data_region.npy");
    EXPECT_EQ(members.back()["value"], code_points(U"rectangle 1,2,3,4 (9 pixels)"));
}

TEST_F(ResultArchive, EmptyTextIsOneZeroCodePoint) {
    // numpy hides the padding zero, so look at the stored bytes themselves.
    FitResult r = sample_result(false, true);
    // The archive is saved before the numpy check, so even without python the save itself must not
    // throw.
    const fs::path written = save_result_npz(r, folder_ / "bytes.npz");
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    // In an NPY 1.0 member, bytes 8–9 hold the little-endian header length, and the data starts 10
    // bytes later. The data must be exactly four zero bytes, one UTF-32 zero.
    const std::string script = "import zipfile,sys; d=zipfile.ZipFile(sys.argv[1]).read('irf_path.npy');"
                               "sys.exit(0 if d[10+int.from_bytes(d[8:10],'little'):]==bytes(4) else 1)";
    EXPECT_EQ(std::system((test::numpy_python() + " -c \"" + script + "\" '" + written.string() + "'").c_str()), 0);
}

TEST_F(ResultArchive, NonAsciiPathCountsCodePoints) {
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    FitResult r = sample_result(false, false);
    // In code points the path is 30 long, but in UTF-8 it is 36 bytes (ü is 2, € is 3 and 😀 is 4),
    // so <U30 shows that the width counts code points, not bytes.
    r.data_path = "/Messdaten/Zürich €/probe😀.phu";  // UTF-8 in the source
    // The archive's own file name is non-ASCII as well.
    const auto members = read_back(save_result_npz(r, folder_ / "Ergebnis ä.npz"));
    const auto data_path = test::member(members, "data_path");
    EXPECT_EQ(data_path["descr"], "<U30");
    EXPECT_EQ(data_path["value"], code_points(U"/Messdaten/Zürich €/probe😀.phu"));
}

TEST_F(ResultArchive, ExtensionRule) {
    struct Case {
        const char* given;
        const char* written;
    };
    // From these cases: a name without .npz gets .npz in place of its last extension, and .npz in
    // any letter case is kept. A leading dot is part of the stem. A trailing dot stays, with .npz
    // appended after it, and a trailing slash is dropped.
    const Case cases[] = {
        {"result", "result.npz"},         {"result.txt", "result.npz"},   {"a.b.c", "a.b.npz"},
        {"Result.NPZ", "Result.NPZ"},     {"result.npz", "result.npz"},   {".hidden", ".hidden.npz"},
        {"trailing.", "trailing..npz"},   {"sub/dir/result", "sub/dir/result.npz"},
        {"result.npz/", "result.npz"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(result_archive_path(folder_ / c.given), folder_ / c.written) << c.given;
    // A leading ~ is expanded to the home folder before the extension is replaced, and the result
    // is resolved.
    EXPECT_EQ(result_archive_path("~/out/r.txt"), resolve_path(home_folder() / "out" / "r.npz"));
    // A root, a dot, a double dot or an empty path names no file, so each is rejected.
    for (const char* bad : {"/", ".", "..", ""}) EXPECT_THROW(result_archive_path(bad), InvalidValueError) << bad;
}

TEST_F(ResultArchive, CreatesFoldersKeepsCapitalsAndReplacesOnSecondSave) {
    FitResult r = sample_result(false, false);
    // Missing parent folders are created, and the capitalised .NPZ is kept as given.
    const fs::path capitals = save_result_npz(r, folder_ / "new" / "deeper" / "Result.NPZ");
    EXPECT_EQ(capitals, folder_ / "new" / "deeper" / "Result.NPZ");
    EXPECT_TRUE(fs::is_regular_file(capitals));

    const fs::path target = folder_ / "twice.npz";
    save_result_npz(r, target);
    r.data_curve_index = 7;
    save_result_npz(r, target);
    std::vector<std::string> names;
    // Only the test's own folder is listed, which is why SetUp wipes it first.
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"new", "twice.npz"}));  // no partial files left behind
    // The replacement is checked by reading back the changed index, which needs numpy; the listing
    // above does not.
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    EXPECT_EQ(test::member(read_back(target), "data_curve_index")["value"], 7);
}

// The archive is a function of the result alone (no time stamps), and numpy's
// own ZIP reader accepts it: its CRC check of every member passes.
TEST_F(ResultArchive, SameResultSameBytesAndValidChecksums) {
    const FitResult r = sample_result(true, true);
    const auto bytes_of = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Two saves of the same result to different names must give identical bytes.
    const fs::path first = save_result_npz(r, folder_ / "first.npz");
    const fs::path second = save_result_npz(r, folder_ / "second.npz");
    const std::string bytes = bytes_of(first);
    EXPECT_EQ(bytes, bytes_of(second));
    ASSERT_GE(bytes.size(), 22u);
    // A ZIP archive starts with a local file header signature. With no archive comment, it ends
    // with the 22-byte end-of-central-directory record, whose signature starts that record.
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(bytes.substr(bytes.size() - 22, 4), std::string("PK\x05\x06", 4));
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    // testzip returns None when every member's CRC matches, so the process exits with 0.
    const std::string command = "/usr/bin/python3 -c \"import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)\" '" +
                                first.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_back(first).size(), expected_keys(true).size());
}

TEST_F(ResultArchive, WriteFailuresCarryThePlatformMessageAndKeepTheEarlierArchive) {
    const FitResult r = sample_result(false, false);
    // A folder already holds the target name, so the save must fail rather than replace it. The
    // platform's text, "Is a directory", must reach the message.
    fs::create_directories(folder_ / "taken.npz");
    try {
        save_result_npz(r, folder_ / "taken.npz");
        ADD_FAILURE() << "a folder was overwritten";
    } catch (const FileAccessError& e) {
        EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    }

    // A plain file stands where a parent folder is needed, so creating folders fails; the message
    // must name the blocking file.
    std::ofstream(folder_ / "blocker") << "a file";
    try {
        save_result_npz(r, folder_ / "blocker" / "result.npz");
        ADD_FAILURE() << "a folder was created inside a file";
    } catch (const FileAccessError& e) {
        EXPECT_NE(std::string(e.what()).find("blocker"), std::string::npos) << e.what();
    }

    // A file-size limit makes the write itself fail, for every user.
    const fs::path good = save_result_npz(r, folder_ / "good.npz");
    std::ifstream before_stream(good, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(before_stream)), {});
    FitResult bigger = r;
    // The decay is enlarged to 100000 samples so that the archive exceeds the 4096-byte limit set
    // below.
    bigger.decay_raw.assign(100000, 3.0);
    rlimit saved{};
    // Only the soft limit is lowered; the hard limit stays as it was, so the saved value can be
    // restored.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. Ignoring it
    // makes the write fail with EFBIG, "File too large", instead.
    const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
        save_result_npz(bigger, good);
        ADD_FAILURE() << "the limit did not bite";
    } catch (const FileAccessError& e) {
        EXPECT_EQ(std::string(e.what()), good.string() + ": cannot write the file: File too large");
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);
    std::ifstream after_stream(good, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(after_stream)), {});
    // The failed save must leave the earlier archive byte for byte as it was.
    EXPECT_EQ(after, before);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u);  // blocker and good.npz: the partial archive is gone
}

TEST(ConfigJson, DefaultTextAndRealForms) {
    // Serialises the default settings; the total length pins the whole text, and the parts below
    // pin chosen fields.
    const std::string text = config_json(FitConfig{});
    EXPECT_EQ(text.size(), 843u);
    EXPECT_EQ(text.substr(0, 32), "{\"M\": 500, \"auto_offset\": false,");
    // Reals keep a decimal point (8330.0) and use the shortest form that reads back, as 0.128 and
    // 0.0001 show.
    for (const char* part : {"\"dt\": 0.128, ", "\"maxtime\": 8330.0, ", "\"k_min\": 0.0001, ", "\"offset_irf\": -3.024, ",
                             "\"fit_method\": \"poisson_wls\", ", "\"lambda_rule\": \"lcurve\", ",
                             "\"use_gaussian_irf\": false}"})
        EXPECT_NE(text.find(part), std::string::npos) << part;

    FitConfig odd;
    odd.lambda_min = 1e-05;
    odd.lambda_max = 1e16;
    odd.fit_method = "pé\"\n😀";
    const std::string other = config_json(odd);
    // Exponents are written with a sign and at least two digits, as in 1e-05 and 1e+16.
    EXPECT_NE(other.find("\"lambda_min\": 1e-05, "), std::string::npos) << other;
    EXPECT_NE(other.find("\"lambda_max\": 1e+16, "), std::string::npos) << other;
    EXPECT_NE(other.find("\"fit_method\": \"p\\u00e9\\\"\\n\\ud83d\\ude00\", "), std::string::npos) << other;
}

}  // namespace
}  // namespace velorin::backend
