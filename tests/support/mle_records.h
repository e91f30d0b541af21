// SPDX-License-Identifier: MIT
// The records the likelihood's λ sweeps are checked on (tests) and timed on
// (bench): the real instrument records of the fixtures folder, each with a
// fit window and background window that suit it, and simulated short records
// inside a long histogram, the shape on which the Newton step's bound-constrained
// model once stalled (one excitation period fills the first 6 250 of 65 536
// bins, every later bin is zero, and a weak long component makes the
// long-lifetime amplitudes large).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "core/convolution_kernel.h"
#include "core/core_settings.h"
#include "core/amplitude_solvers.h"
#include "core/data_preparation.h"
#include "core/decay_simulation.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"
#include "laplace_fit_backend/histogram_loading.h"

namespace velorin::test {

struct MleRecord {
    std::string name;
    Eigen::VectorXd decay;
    std::optional<Eigen::VectorXd> irf;  // none: the Gaussian IRF of the settings
    core::CoreSettings settings;
};

// Settings of a likelihood fit of a `bins`-long record of width dt (ns): the
// whole record from start_data on, no rise time, the IRF at `offset` bins
// (the Gaussian's centre when there is no measured IRF) and the background
// windows [0, background_bins) of the fit window and of the shifted IRF.
inline core::CoreSettings mle_settings(Eigen::Index bins, double dt, std::int64_t start_data,
                                       std::int64_t background_bins, double offset, bool gaussian_irf) {
    core::CoreSettings p;
    p.fit_method = core::FitMethod::poisson_mle;
    p.include_rise_time = false;
    p.auto_offset = false;
    p.dt = dt;
    p.start_data = start_data;
    p.stop_data = static_cast<std::int64_t>(bins);
    p.maxtime = static_cast<double>(bins) * dt;
    p.background_start_bin = 0;
    p.background_stop_bin = background_bins;
    p.irf_background_start_bin = 0;
    p.irf_background_stop_bin = background_bins;
    p.offset_irf = offset;
    p.use_gaussian_irf = gaussian_irf;
    return p;
}

inline Eigen::VectorXd to_vector(const std::vector<double>& v) {
    return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// The real records found in `dir`; `missing` gets the names of those that are not.
inline std::vector<MleRecord> real_mle_records(const std::filesystem::path& dir, std::vector<std::string>* missing) {
    struct Entry {
        const char* name;
        const char* decay;
        const char* irf;  // nullptr: Gaussian IRF
        std::int64_t start_data;
        std::int64_t background_bins;
        double offset;
    };
    // Start and background windows before each rise; for the Gaussian IRF the
    // offset is its centre at the rise.
    static const Entry entries[] = {
        {"C153", "c153_etoh_2mhz_440nm_4ps.phd", "c153_etoh_irf_2mhz_440nm_4ps.phd", 100, 50, 0.0},
        {"DAA", "daa_etoh_2-5mhz_375nm_128ps.phd", "daa_etoh_irf_2-5mhz_375nm_128ps.phd", 0, 40, 0.0},
        {"AAQ", "aaq_dmf_40mhz_440nm_4ps.phd", "aaq_dmf_irf_40mhz_440nm_4ps.phd", 100, 50, 0.791},
        {"BSC", "bsc_etoh_20mhz_448nm_8ps.phd", "bsc_etoh_irf_20mhz_448nm_8ps.phd", 100, 50, 0.0},
        {"THD Nile blue", "thd/timeharp200_nile_blue_glycerol.thd", "thd/timeharp200_irf.thd", 0, 20, 0.0},
        {"PTU HydraHarp v1 T3", "ptu/hydraharp_v1_t3.ptu", nullptr, 0, 20, 27.0},
        {"PTU HydraHarp v2 T3", "ptu/hydraharp_v2_t3.ptu", nullptr, 0, 45, 54.0},
        {"PTU PicoHarp T2", "ptu/picoharp_t2.ptu", nullptr, 0, 200, 280.0},
        {"PTU PicoHarp T3 image", "ptu/picoharp_t3_flim_image.ptu", nullptr, 0, 8, 10.0},
    };
    std::vector<MleRecord> out;
    for (const Entry& e : entries) {
        const std::filesystem::path decay_path = dir / e.decay;
        const bool have_irf = e.irf == nullptr || std::filesystem::exists(dir / e.irf);
        if (!std::filesystem::exists(decay_path) || !have_irf) {
            if (missing != nullptr) missing->emplace_back(e.name);
            continue;
        }
        const histogram_file_io::LoadedCurve decay = backend::load_histogram(decay_path);
        MleRecord r;
        r.name = e.name;
        r.decay = to_vector(decay.counts);
        if (e.irf != nullptr) r.irf = to_vector(backend::load_histogram(dir / e.irf).counts);
        r.settings = mle_settings(r.decay.size(), decay.bin_width_ns.value_or(0.128), e.start_data, e.background_bins,
                                  e.offset, e.irf == nullptr);
        out.push_back(std::move(r));
    }
    return out;
}

// A short record inside a 65 536-bin histogram: one period of `period_bins`
// bins holds a decay of `lifetime_ns` with a weak 400 ns component (photon
// fraction `long_fraction`, cut off by the period) on a flat background; every
// later bin of decay and IRF is zero.
inline MleRecord short_record_in_long_histogram(const std::string& name, double bin_width_ns, double lifetime_ns,
                                                double long_fraction, double background, Eigen::Index period_bins,
                                                std::uint64_t seed) {
    core::DecaySimulationSettings s;
    s.bins = 65536;
    s.bin_width_ns = bin_width_ns;
    s.lifetimes_ns = {lifetime_ns, 400.0};
    s.fractions = {1.0 - long_fraction, long_fraction};
    s.peak_counts = 10000.0;
    s.background = background;
    s.irf_fwhm_ns = 0.1;
    s.irf_position_ns = 0.53 * static_cast<double>(period_bins) * bin_width_ns;
    s.seed = seed;
    const core::SimulatedRecord sim = core::simulate_decay(s);
    MleRecord r;
    r.name = name;
    r.decay = to_vector(sim.decay);
    r.irf = to_vector(sim.irf);
    r.decay.tail(s.bins - period_bins).setZero();
    r.irf->tail(s.bins - period_bins).setZero();
    r.settings = mle_settings(s.bins, bin_width_ns, 100, 50, 0.0, false);
    return r;
}

// 40 MHz, 4 ps bins, 0.6 ns with 3 % at 400 ns: the model step's old NNLS
// stopped one bound short of the rule on both noise draws (λ 0.1 cold, λ 0.01
// to 0.03 along the sweep); whether it does depends on the draw, hence two.
inline std::vector<MleRecord> simulated_mle_records() {
    return {short_record_in_long_histogram("simulated 40 MHz short record, seed 28", 0.004, 0.6, 0.03, 1.6, 6250, 28),
            short_record_in_long_histogram("simulated 40 MHz short record, seed 30", 0.004, 0.6, 0.03, 1.6, 6250, 30)};
}

// The core's inputs for a record, by the settings `p` (usually the record's own).
struct MleProblem {
    core::PreparedDecay prepared;
    std::shared_ptr<const core::ConvolutionKernel> A;
    Eigen::MatrixXd D2;
    double alpha_scale = 1.0;
};

inline MleProblem build_mle_problem(const MleRecord& r, const core::CoreSettings& p) {
    MleProblem out;
    out.prepared = core::prepare_data_quietly(p, r.decay);
    core::CoreSettings irf_settings = p;
    irf_settings.use_gaussian_irf = !r.irf.has_value();
    out.A = core::build_kernel_model(irf_settings, r.irf ? &*r.irf : nullptr, p.offset_irf, std::nullopt,
                                     core::make_rate_grid(p.k_min, p.k_max, p.M).k_values)
                .A;
    out.D2 = core::second_derivative_matrix(p.M);
    out.alpha_scale = core::alpha_regularization_scale(out.prepared.signal_counts);
    return out;
}

}  // namespace velorin::test
