// SPDX-License-Identifier: MIT
// The stop-bin rule and the adoption of a decay's settings, shared by the
// window and the command line.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "laplace_fit_backend/decay_settings.h"

namespace velorin::backend {
namespace {

TEST(StopBin, TruncatesTowardZeroAndRefusesWhatIsNoBinIndex) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double maxtime, dt;
        std::optional<std::int64_t> stop;
    };
    const Case cases[] = {
        {8330.0, 0.128, 65078},          // 65078.125
        {0.3, 0.1, 2},                   // 2.9999999999999996 in doubles: never rounded up
        {4096 * double(0.016f), double(0.016f), 4096},
        {-1.5, 1.0, -1},                 // toward zero
        {0.0, 1.0, 0},
        {1.0, 0.0, std::nullopt},
        {1.0, -0.1, std::nullopt},
        {nan, 0.1, std::nullopt},
        {1.0, nan, std::nullopt},
        {inf, 0.1, std::nullopt},
        {1.0, inf, std::nullopt},
        {1e300, 1e-9, std::nullopt},     // beyond the 64-bit range
        {9.2e18, 1.0, 9200000000000000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stop_bin(c.maxtime, c.dt), c.stop) << c.maxtime << " / " << c.dt;
        FitConfig config;
        config.maxtime = c.maxtime;
        config.dt = c.dt;
        if (c.stop.has_value()) EXPECT_EQ(config.stop_data(), *c.stop);
        else EXPECT_ANY_THROW(config.stop_data());
    }
}

TEST(DecayAdoption, BinWidthRecordEndAndFirstBinUnlessKept) {
    histogram_file_io::LoadedCurve with_width;
    with_width.counts.assign(65536, 1.0);
    with_width.bin_width_ns = double(0.004f);
    FitConfig config;
    DecayAdoption adoption = adopt_decay_settings(config, with_width);
    EXPECT_EQ(adoption.previous_dt, 0.128);
    EXPECT_EQ(config.dt, double(0.004f));
    EXPECT_TRUE(adoption.maxtime_lowered);
    EXPECT_EQ(config.maxtime, 65536 * double(0.004f));
    EXPECT_EQ(config.stop_data(), 65536);
    EXPECT_EQ(adoption.record_stop, config.maxtime);
    EXPECT_FALSE(adoption.start_data_lowered);

    // maxtime is only ever lowered.
    config.maxtime = 10.0;
    adoption = adopt_decay_settings(config, with_width);
    EXPECT_FALSE(adoption.maxtime_lowered);
    EXPECT_EQ(config.maxtime, 10.0);

    // Without a bin width dt and maxtime stay; a first bin beyond the record moves inside.
    histogram_file_io::LoadedCurve short_record;
    short_record.counts.assign(50, 1.0);
    FitConfig plain;
    adoption = adopt_decay_settings(plain, short_record);
    EXPECT_FALSE(adoption.previous_dt.has_value());
    EXPECT_FALSE(adoption.record_stop.has_value());
    EXPECT_EQ(plain.dt, 0.128);
    EXPECT_EQ(plain.maxtime, 8330.0);
    EXPECT_TRUE(adoption.start_data_lowered);
    EXPECT_EQ(plain.start_data, 49);

    FitConfig kept;
    kept.start_data = 70000;
    adoption = adopt_decay_settings(kept, with_width, {.dt = true, .maxtime = true, .start_data = true});
    EXPECT_EQ(kept, [] {
        FitConfig c;
        c.start_data = 70000;
        return c;
    }());
    EXPECT_FALSE(adoption.previous_dt.has_value() || adoption.maxtime_lowered || adoption.start_data_lowered);
}

// The file's sync period replaces a period that is on, as dt follows the bin
// width; a period that is off stays off, and one given explicitly stays.
TEST(DecayAdoption, ExcitationPeriodFollowsTheFileOnlyWhenOn) {
    struct Case {
        const char* name;
        double configured;
        std::optional<double> file_period;
        bool kept;
        double adopted;
    };
    const Case cases[] = {
        {"off stays off", 0.0, 12.8, false, 0.0},
        {"on takes the file's", 12.5, 12.817, false, 12.817},
        {"given explicitly", 12.5, 12.817, true, 12.5},
        {"the file states none", 12.5, std::nullopt, false, 12.5},
    };
    for (const Case& c : cases) {
        histogram_file_io::LoadedCurve decay;
        decay.counts.assign(133, 1.0);
        decay.bin_width_ns = 0.097;
        decay.excitation_period_ns = c.file_period;
        FitConfig config;
        config.excitation_period_ns = c.configured;
        const DecayAdoption adoption = adopt_decay_settings(config, decay, {.excitation_period_ns = c.kept});
        EXPECT_EQ(config.excitation_period_ns, c.adopted) << c.name;
        EXPECT_EQ(adoption.previous_excitation_period_ns.has_value(), c.adopted != c.configured) << c.name;
    }
}

}  // namespace
}  // namespace velorin::backend
