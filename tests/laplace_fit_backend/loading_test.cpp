// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/histogram_loading.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "histogram_file_io/file_builders.h"

namespace velorin::backend {
namespace {

using velorin::testing::error_message;
using velorin::testing::make_four_curve_phu;
using velorin::testing::make_phd;
using velorin::testing::PhuWriter;
using velorin::testing::ScratchFolder;

// Three time/signal rows 0.2 ns apart below a text header line.
const char* const kGeneric = "time_ns signal\n0.0 10\n0.2 7.5\n0.4 3\n";
// Marker text: the bin width follows #ns/bin and the counts follow #counts.
const char* const kMarker = "#ns/bin\n0.5\n#counts\n4\n5\n";

TEST(Loading, ReaderChoice) {
    ScratchFolder dir;
    const std::string phu = make_four_curve_phu();
    const std::string phd = make_phd({1, 2, 3});
    struct Case {
        const char* file;
        std::string bytes;
        std::string source_format;
    };
    // Cases cover case-insensitive extensions, content that overrides the extension, names with no
    // extension and text detection.
    const Case cases[] = {
        {"a.phu", phu, "MultiHarp 150 PHU"},
        {"b.PHU", phu, "MultiHarp 150 PHU"},
        {"c.phd", phd, "PicoHarp 300 PHD"},
        {"d.PhD", phd, "PicoHarp 300 PHD"},
        {"e.phd", phu, "MultiHarp 150 PHU"},  // first bytes beat the extension
        {"f.txt", phu, "MultiHarp 150 PHU"},
        {"g", phu, "MultiHarp 150 PHU"},
        {"h.txt", kGeneric, "Generic two-column ASCII (time in ns)"},
        {"i.dat", kMarker, "PicoQuant marker ASCII"},
        {"j.csv", "counts\n1\n2\n", "PicoQuant marker ASCII"},  // a bare "counts" line is a marker
        {"k", kGeneric, "Generic two-column ASCII (time in ns)"},
        {"l.phd.txt", kGeneric, "Generic two-column ASCII (time in ns)"},
        {".phd", kGeneric, "Generic two-column ASCII (time in ns)"},  // a leading dot is no extension
        {"m.", kGeneric, "Generic two-column ASCII (time in ns)"},
    };
    for (const auto& c : cases) {
        const LoadedCurve d = load_histogram(dir.write(c.file, c.bytes));
        EXPECT_EQ(d.source_format, c.source_format) << c.file;
        // The returned path must equal the written file's path.
        EXPECT_EQ(d.path, dir.path() / c.file) << c.file;
    }
}

TEST(Loading, PayloadFieldsCarryOver) {
    ScratchFolder dir;
    // The bin width is the step between the times, 2.0 − 1.5 = 0.5, the origin is the first time,
    // and negative or fractional signals are kept as given.
    const LoadedCurve g = load_histogram(dir.write("g.txt", "t y\n1.5 -2\n2.0 3.5\n"));
    EXPECT_EQ(g.counts, (std::vector<double>{-2, 3.5}));
    EXPECT_EQ(g.channels_declared, 2);
    EXPECT_EQ(g.bin_width_ns, 0.5);
    EXPECT_EQ(g.time_origin_ns, 1.5);
    // Marker text with no #ns/bin gives no bin width and declares no channel count.
    const LoadedCurve m = load_picoharp(dir.write("m.txt", "#counts\n4\n5\n"));
    EXPECT_EQ(m.counts, (std::vector<double>{4, 5}));
    EXPECT_FALSE(m.channels_declared.has_value());
    EXPECT_FALSE(m.bin_width_ns.has_value());
    const LoadedCurve p = load_picoharp(dir.write("p.phd", make_phd({9, 8}, 0.128f)));
    // The bin width is stored as a 32-bit float, so the loaded double equals that float's value,
    // not the decimal 0.128.
    EXPECT_EQ(p.bin_width_ns, static_cast<double>(0.128f));
    EXPECT_EQ(p.channels_declared, 2);
    EXPECT_FALSE(p.time_origin_ns.has_value());
}

TEST(Loading, PathsAreResolved) {
    ScratchFolder dir;
    const auto file = dir.write("data.txt", kGeneric);
    std::filesystem::create_directory(dir.path() / "sub");
    std::filesystem::create_symlink(file, dir.path() / "link.txt");
    // The symlink, the ".." and the "." are all resolved to the real file.
    EXPECT_EQ(load_histogram(dir.path() / "sub" / ".." / "." / "link.txt").path, file);

    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", dir.path().c_str(), 1);
    const auto from_home = load_histogram("~/data.txt");
    // HOME is restored, or unset if it was unset before, ahead of the check.
    if (old_home) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
    EXPECT_EQ(from_home.path, file);
}

TEST(Loading, Messages) {
    ScratchFolder dir;
    const std::string phu = make_four_curve_phu();
    struct Case {
        const char* file;
        std::string bytes;
        std::int64_t curve_index;
        // Only the part after the path; the check prefixes the path and ": ".
        std::string message;  // after "{path}: "
    };
    const Case cases[] = {
        {"a.phu", "hello world, this is text\n#counts\n1\n", 0,
         "not a PicoQuant PHU/PQHISTO file (magic='hello wo', version='rld, thi')"},
        {"b.txt", "#ns/bin\n0.5\n1\n2\n", 0, "required #counts marker was not found"},
        {"c.txt", kGeneric, 1, "histogram curve index 1 is outside 0..0"},
        {"d.txt", kMarker, 1, "marker-based ASCII contains only histogram curve 0"},
        {"e.phu", phu, 4, "histogram curve index 4 is outside 0..3"},
        {"f.phd", make_phd({1}), 1, "histogram curve index 1 is outside 0..0"},
        {"g.txt", "0 1\n\x81 2\n", 0, "cannot decode the file as UTF-8 or Windows-1252 (byte 0x81 at offset 4)"},
        {"h.txt", "", 0, "generic ASCII input requires at least two time/signal rows"},
        {"i.phd", "PQHIST", 0, "truncated PicoHarp PHD header"},
    };
    for (const auto& c : cases) {
        const auto path = dir.write(c.file, c.bytes);
        EXPECT_EQ(error_message([&] { load_histogram(path, c.curve_index); }), path.string() + ": " + c.message)
            << c.file;
    }
    const auto missing = dir.path() / "missing.phu";
    EXPECT_EQ(error_message([&] { load_histogram(missing); }), "[MissingFileError] " + missing.string() + ": no such file");
    // Loading all curves reports a missing file with the same text as loading one.
    EXPECT_EQ(error_message([&] { load_histogram_curves(missing); }),
              "[MissingFileError] " + missing.string() + ": no such file");
    std::filesystem::create_directory(dir.path() / "folder.phu");
    // A directory with a PHU name fails as a read error, not as a format error.
    EXPECT_EQ(error_message([&] { load_histogram(dir.path() / "folder.phu"); }),
              "[FileAccessError] " + (dir.path() / "folder.phu").string() + ": cannot read the file: Is a directory");
    // Root ignores file permissions, so the locked-file check only runs for other users.
    if (::geteuid() != 0) {
        const auto locked = dir.write("locked.txt", kGeneric);
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        // Only the prefix is checked; the system's reason text follows it.
        EXPECT_TRUE(error_message([&] { load_histogram(locked); }).starts_with("[FileAccessError] " + locked.string() + ": "));
    }
}

TEST(Loading, AllCurves) {
    ScratchFolder dir;
    const auto path = dir.write("four.phu", make_four_curve_phu());
    const std::vector<LoadedCurve> curves = load_histogram_curves(path);
    ASSERT_EQ(curves.size(), 4u);
    for (std::size_t c = 0; c < 4; ++c) {
        // The four-curve file gives curve c 8 + c bins and a first count of 100 × c.
        EXPECT_EQ(curves[c].curve_index, static_cast<std::int64_t>(c));
        EXPECT_EQ(curves[c].curve_count, 4);
        EXPECT_EQ(curves[c].counts.size(), 8 + c);
        EXPECT_EQ(curves[c].counts.front(), 100.0 * static_cast<double>(c));
        EXPECT_EQ(curves[c].path, path);
    }
    const auto single = load_histogram_curves(dir.write("one.txt", kGeneric));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].counts, (std::vector<double>{10, 7.5, 3}));

    // Separate loads own separate vectors.
    auto first = load_histogram(path, 1);
    const auto second = load_histogram(path, 1);
    first.counts[0] = -1;
    // Changing one load's counts leaves another load of the same curve untouched.
    EXPECT_EQ(second.counts[0], 100.0);
}

TEST(Loading, AllCurvesFailAsAWhole) {
    ScratchFolder dir;
    PhuWriter w;
    // Index −1 is a whole-file tag; three curves are declared but data offsets are given for
    // curves 0 and 1 only.
    w.integer("HistoResult_NumberOfCurves", -1, 3);
    w.integer("HistResDscr_HistogramBins", -1, 1);
    w.real("MeasDesc_Resolution", -1, 1e-11);
    const auto a = w.integer("HistResDscr_DataOffset", 0, 0);
    const auto b = w.integer("HistResDscr_DataOffset", 1, 0);
    w.header_end();
    // Offsets are patched once the header's end is known: curve 0 starts at the data, curve 1 one
    // 32-bit count later.
    w.patch_integer(a, static_cast<std::int64_t>(w.size()));
    w.patch_integer(b, static_cast<std::int64_t>(w.size()) + 4);
    w.append_counts<std::uint32_t>({1, 2, 3});
    const auto path = dir.write("gap.phu", w.bytes());
    // The gap at curve 2 fails the whole load, not only that curve.
    EXPECT_EQ(error_message([&] { load_histogram_curves(path); }),
              path.string() + ": missing data offset for PHU curve 2");
}

TEST(Loading, CurveCountsBeyondTheFileAreRefused) {
    // Whole-file tags make every curve share one run of counts; a huge curve
    // count would otherwise re-read the file billions of times.
    ScratchFolder dir;
    struct Case {
        std::int64_t declared;
        std::int64_t bins;
    };
    // 2^40 and 1000 curves are refused before the second curve is read; three
    // curves of 200 shared 32-bit counts (600 counts from 800 bytes of data) once
    // their counts together exceed what the file holds.
    for (const Case c : {Case{std::int64_t{1} << 40, 2}, Case{1000, 2}, Case{3, 200}}) {
        PhuWriter w;
        w.integer("HistoResult_NumberOfCurves", -1, c.declared);
        w.integer("HistResDscr_HistogramBins", -1, c.bins);
        w.real("MeasDesc_Resolution", -1, 1e-11);
        const auto at = w.integer("HistResDscr_DataOffset", -1, 0);
        w.header_end();
        w.patch_integer(at, static_cast<std::int64_t>(w.size()));
        for (std::int64_t b = 0; b < c.bins; ++b) w.append_counts<std::uint32_t>({static_cast<std::uint32_t>(b)});
        const auto path = dir.write("shared.phu", w.bytes());
        // Curve 2 alone loads, since every curve shares the same run of counts.
        EXPECT_EQ(load_histogram(path, 2).counts.size(), static_cast<std::size_t>(c.bins));  // one curve reads fine
        EXPECT_EQ(error_message([&] { load_histogram_curves(path); }),
                  path.string() + ": PHU file declares " + std::to_string(c.declared) +
                      " histogram curves, more than its data can hold");
    }
}

TEST(Loading, RealFixtures) {
    const std::filesystem::path fixtures = VELORIN_FIXTURES_DIR;
    const auto decay = fixtures / "c153_etoh_2mhz_440nm_4ps.phd";
    // Without the fixture the test is skipped, not failed.
    if (!std::filesystem::exists(decay)) GTEST_SKIP() << "real fixtures not found in " << fixtures;
    const auto curves = load_histogram_curves(decay);
    ASSERT_EQ(curves.size(), 1u);
    EXPECT_EQ(curves[0].source_format, "PicoHarp 300 PHD");
    EXPECT_EQ(curves[0].counts.size(), 65536u);
    // 0.004 ns stored as a 32-bit float reads back as this double.
    EXPECT_EQ(curves[0].bin_width_ns, 0.004000000189989805);
}

// Every openly licensed real file through the dispatch: the reader it reaches
// and the number of curves.
TEST(Loading, RealFilesOfEveryFormat) {
    const std::filesystem::path real = std::filesystem::path(VELORIN_TEST_DATA_DIR) / "real";
    struct Case {
        const char* file;
        std::size_t curves;
        const char* source_format;
        std::optional<std::int64_t> first_channel;
    };
    const Case cases[] = {
        {"ptu/hydraharp_v1_t3.ptu", 2, "PTU", 0},
        {"ptu/hydraharp_v2_t3.ptu", 2, "PTU", 0},
        {"ptu/picoharp_t2.ptu", 1, "PTU", 1},
        {"ptu/picoharp_t3_flim_image.ptu", 1, "PTU", 1},
        {"thd/timeharp200_irf.thd", 4, "TimeHarp 200 THD", 0},
        {"thd/timeharp200_nile_blue_glycerol.thd", 4, "TimeHarp 200 THD", 0},
        {"picoharp_v20_sample.phd", 7, "PicoHarp 300 PHD", 0},
        {"aAS_TEST3_RH80.dat", 4, "PicoQuant marker ASCII", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto curves = load_histogram_curves(real / c.file);
        ASSERT_EQ(curves.size(), c.curves);
        EXPECT_EQ(curves[0].source_format, c.source_format);
        EXPECT_EQ(curves[0].channel, c.first_channel);
        // The last curve loaded alone must match the last one from the load of all curves.
        const auto last = load_histogram(real / c.file, static_cast<std::int64_t>(c.curves) - 1);
        EXPECT_EQ(last.counts, curves.back().counts);
        EXPECT_EQ(last.bin_width_ns, curves.back().bin_width_ns);
    }
    // canonical gives the resolved path the loader puts in its messages.
    const auto no_sync = std::filesystem::canonical(real / "ptu" / "hydraharp_v2_t2.ptu");
    EXPECT_EQ(error_message([&] { load_histogram_curves(no_sync); }),
              no_sync.string() + ": the file holds no sync events, so no decay can be formed from its T2 records");
}

// An 8 GB sparse file with a valid PHD header: only the header and the counts
// it points at are read. Under a 1 GiB address-space limit, reading it whole
// would fail.
TEST(Loading, LargeSparsePhdIsReadOnlyAsFarAsItsHeaderSays) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
#endif
#endif
    ScratchFolder dir;
    const auto path = dir.write("big.phd", make_phd({1, 2, 3}));
    // The file is extended to 8 GiB without writing data, while its header still points at three
    // counts.
    std::filesystem::resize_file(path, std::uintmax_t{8} << 30);
    // fork keeps the address-space limit inside the child, away from the test runner.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 1 GiB as both soft and hard limit, far below the file's 8 GiB.
        const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
        ::setrlimit(RLIMIT_AS, &limit);
        try {
            const auto curves = load_histogram_curves(path);
            ::_exit(curves.size() == 1 && curves[0].counts == std::vector<double>{1, 2, 3} ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal fails WIFEXITED, and its status is printed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A PTU file is recognised by its first bytes whatever its name, and by its name.
TEST(Loading, PtuByMagicOrName) {
    ScratchFolder dir;
    const std::string ptu = [] {
        std::ifstream in(std::filesystem::path(VELORIN_TEST_DATA_DIR) / "real" / "ptu" / "hydraharp_v2_t3.ptu",
                         std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    // With names that point at other formats, the first bytes still choose PTU.
    for (const char* name : {"a.bin", "a.phd", "a.thd", "A.PTU"}) {
        EXPECT_EQ(load_histogram_curves(dir.write(name, ptu)).front().source_format, "PTU") << name;
    }
    // A .ptu name with text content is sent to the PTU reader, which refuses it by its first
    // bytes.
    const auto text = dir.write("b.ptu", "#counts 1 2 3 4 5\n");
    EXPECT_EQ(error_message([&] { load_histogram(text); }),
              text.string() + ": not a PicoQuant PTU/PQTTTR file (magic='#counts ', version='1 2 3 4 ')");
}

}  // namespace
}  // namespace velorin::backend
