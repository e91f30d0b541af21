// SPDX-License-Identifier: MIT
#include "core/convolution_kernel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/errors.h"
#include "common/format.h"
#include "core/data_preparation.h"
#include "core/exponential_recursion.h"
#include "core/low_rank_kernel.h"

namespace velorin::core {

// Builds a one-rate recursion and fills f.size() values, so the result equals a one-column dense
// kernel with a single pulse and sampled bins.
Eigen::VectorXd convolve_with_exponential(const Eigen::Ref<const Eigen::VectorXd>& f, double k, double dt) {
    const internal::ExponentialRecursion recursion(f, Eigen::VectorXd::Constant(1, k), dt);
    Eigen::VectorXd c(f.size());
    recursion.fill(c);
    return c;
}

std::optional<double> rise_rate(std::optional<double> tau_rise) {
    // Only a present, strictly positive rise time gives a rate: τ = 2 ns gives 0.5 ns⁻¹. A NaN τ
    // fails the > 0 test and gives none.
    if (tau_rise && *tau_rise > 0.0) return 1.0 / *tau_rise;
    return std::nullopt;
}

std::optional<KernelBins> parse_kernel_bins(std::string_view text) {
    if (text == "sampled") return KernelBins::sampled;
    if (text == "integrated") return KernelBins::integrated;
    return std::nullopt;
}

std::string_view kernel_bins_text(KernelBins bins) {
    // Every value other than integrated maps to "sampled", so the text always parses back to the
    // same value.
    return bins == KernelBins::integrated ? "integrated" : "sampled";
}

Eigen::VectorXd build_active_irf(Eigen::Index N, const Eigen::Ref<const Eigen::VectorXd>& irf,
                                 std::optional<double> k_rise, double dt, KernelBins bins) {
    // Without a rise rate, the first N IRF values come back unscaled and are not renormalised.
    if (!k_rise) return irf.head(N);
    Eigen::VectorXd folded(N);
    // The fold is the one-column dense kernel for k_rise. Excitation is left at its default, so no
    // earlier pulses' tails enter the active IRF.
    fill_dense_kernel_matrix(irf.head(N), Eigen::VectorXd::Constant(1, *k_rise), dt, folded, {}, bins);
    // The fold is rescaled to dt·Σ = 1. For example, dt = 0.125 and Σ = 4 give area 0.5, which
    // doubles every value. `!(area > 0)` also refuses a NaN area.
    const double area = dt * folded.sum();
    if (!(area > 0.0)) throw InvalidValueError("Folded IRF area is zero or negative.");
    return folded / area;
}

void fill_dense_kernel_matrix(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                              const Eigen::Ref<const Eigen::VectorXd>& k_values, double dt,
                              Eigen::Ref<Eigen::MatrixXd> out, const PeriodicExcitation& excitation,
                              KernelBins bins) {
    // The first pass writes each column's single-pulse response. The later steps transform `out`
    // in place, in this order.
    const internal::ExponentialRecursion recursion(active_irf, k_values, dt);
    recursion.fill(out);
    Eigen::ArrayXd carry = Eigen::ArrayXd::Zero(k_values.size());
    // The rows > 0 guard is needed because the steady-state carry is read from the last row.
    if (excitation.on() && out.rows() > 0) {
        // The single pulse's last row sets the steady state's carry; the second
        // pass is the same recursion started from it.
        carry = internal::ExponentialRecursion::periodic_carry(out.row(out.rows() - 1).transpose().array(), k_values,
                                                               dt, out.rows(), excitation.period_ns);
        // rows() advances the carry it is given. Restoring the pre-window carry lets
        // integrate_bins start from the same steady state as the second pass. For a single pulse
        // the carry stays zero.
        const Eigen::ArrayXd before = carry;
        recursion.rows(0, carry, out);
        carry = before;
    }
    // Integration runs after the periodic pass and uses its carry, so the earlier pulses' tails
    // are integrated over each bin as well.
    if (bins == KernelBins::integrated) {
        recursion.integrate_bins(internal::ExponentialRecursion::integration_weights(k_values, dt), carry, out);
    }
    // Background subtraction comes last, so it removes the mean of the final (periodic and/or
    // integrated) values. The rows are checked before middleRows indexes them.
    if (excitation.references_background() && out.rows() > 0) {
        internal::check_background_rows(excitation, out.rows());
        const Eigen::RowVectorXd mean =
            out.middleRows(excitation.background_begin, excitation.background_end - excitation.background_begin)
                .colwise()
                .mean();
        out.rowwise() -= mean;
    }
}

Eigen::MatrixXd build_dense_kernel_matrix(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                                          const Eigen::Ref<const Eigen::VectorXd>& k_values, double dt,
                                          const PeriodicExcitation& excitation, KernelBins bins) {
    // N comes from the active IRF's length, not from the settings.
    Eigen::MatrixXd a(active_irf.size(), k_values.size());
    fill_dense_kernel_matrix(active_irf, k_values, dt, a, excitation, bins);
    return a;
}

std::shared_ptr<const ConvolutionKernel> build_kernel(const CoreSettings& settings,
                                                      const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                                                      const Eigen::Ref<const Eigen::VectorXd>& k_values,
                                                      KernelCache* cache) {
    const double dt = settings.dt;
    const PeriodicExcitation excitation = periodic_excitation(settings);
    const Eigen::Index N = active_irf.size();
    // The compressed branch returns before any dense validation, because the compressed builder
    // refuses bad periods and background rows itself.
    if (use_low_rank_kernel(settings.kernel_representation, N, k_values.size())) {
        if (cache != nullptr) return cache->low_rank(active_irf, k_values, dt, excitation, settings.kernel_bins);
        return build_low_rank_kernel(active_irf, k_values, dt, excitation, settings.kernel_bins);
    }
    if (excitation.on()) {
        // Refused before the matrix is allocated, with the compressed kernel's messages.
        internal::ExponentialRecursion::periodic_carry(Eigen::ArrayXd::Zero(0), Eigen::VectorXd::Zero(0), dt, N,
                                                       excitation.period_ns);
        if (excitation.references_background()) internal::check_background_rows(excitation, N);
    }
    // The dense kernel gets its shape and a filler that writes through fill_dense_kernel_matrix
    // with the settings' bins and the excitation built above.
    return std::make_shared<const DenseKernel>(N, k_values.size(), [&](Eigen::Ref<Eigen::MatrixXd> out) {
        fill_dense_kernel_matrix(active_irf, k_values, dt, out, excitation, settings.kernel_bins);
    });
}

KernelModel build_kernel_model(const CoreSettings& settings, const Eigen::VectorXd* irf_raw, double offset,
                               std::optional<double> tau_rise, const Eigen::Ref<const Eigen::VectorXd>& k_values,
                               KernelCache* cache) {
    KernelModel model;
    model.processed_irf = prepare_irf_at(settings, irf_raw, offset);
    // N comes from the settings' window, which is also the length prepare_irf_at produces. The
    // steps must run in order: IRF at the offset, then the fold, then the kernel.
    const Eigen::Index N = static_cast<Eigen::Index>(settings.stop_data - settings.start_data);
    model.active_irf =
        build_active_irf(N, model.processed_irf, rise_rate(tau_rise), settings.dt, settings.kernel_bins);
    model.A = build_kernel(settings, model.active_irf, k_values, cache);
    return model;
}

namespace {

// Median of the finite values (mean of the two middle ones for an even count);
// NaN when there are none.
double finite_median(std::vector<double> v) {
    // Only NaN entries are dropped here; these are the ratios of non-positive τ.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    // Sorted {1, 2, 3} gives 2. Sorted {1, 2, 3, 4} gives 0.5·(2 + 3) = 2.5.
    return v.size() % 2 == 1 ? v[mid] : 0.5 * (v[mid - 1] + v[mid]);
}

}  // namespace

void print_kernel_diagnostics(const CoreSettings& p, const Eigen::Ref<const Eigen::VectorXd>& irf,
                              const Eigen::Ref<const Eigen::VectorXd>& active_irf, const ConvolutionKernel& A,
                              const Eigen::Ref<const Eigen::VectorXd>& tau_values, const RunControl& control) {
    const auto log_line = [&](const std::string& line) { control.log_line(line); };
    const double dt = p.dt;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Eigen::VectorXd col_area = dt * A.column_sums();
    const Eigen::Index m = tau_values.size();
    Eigen::VectorXd ratio(m);
    // A non-positive τ gives a NaN ratio, which the band statistics skip.
    for (Eigen::Index j = 0; j < m; ++j) ratio(j) = tau_values(j) > 0.0 ? col_area(j) / tau_values(j) : nan;

    log_line("\n--- Kernel normalisation diagnostics ---");
    log_line(format("  ∫IRF dt        = {:.8g}  (target 1)", dt * irf.sum()));
    log_line(format("  ∫active IRF dt = {:.8g}  (target 1)", dt * active_irf.sum()));

    // Both bounds are strict. With dt = 0.128 and maxtime = 8330, the band is 1.28 ns < τ < 833
    // ns.
    const double band_lo = 10.0 * dt;
    const double band_hi = 0.1 * p.maxtime;
    std::vector<double> band;
    for (Eigen::Index j = 0; j < m; ++j) {
        if (tau_values(j) > band_lo && tau_values(j) < band_hi) band.push_back(ratio(j));
    }
    if (!band.empty()) {
        double lo = nan;
        double hi = nan;
        // This is a NaN-skipping min and max. If every ratio in the band is NaN, both stay NaN and
        // are logged that way.
        for (double r : band) {
            if (std::isnan(r)) continue;
            lo = std::isnan(lo) ? r : std::min(lo, r);
            hi = std::isnan(hi) ? r : std::max(hi, r);
        }
        log_line(format("  median[∫A_jdt / τ_j] over {:.3g} ns < τ < {:.3g} ns = {:.6g}", band_lo, band_hi,
                        finite_median(band)));
        log_line(format("  range [∫A_jdt / τ_j] in that band = {:.6g} .. {:.6g}", lo, hi));
    }

    // The early return keeps the nearest-τ search from reading index 0 of an empty grid.
    if (m == 0) return;
    for (double target : {1.0, 10.0, 100.0, 1000.0}) {
        Eigen::Index idx = 0;
        for (Eigen::Index j = 1; j < m; ++j) {
            // A strict < keeps the earlier column on a tie, so the same target always picks the
            // same column.
            if (std::abs(tau_values(j) - target) < std::abs(tau_values(idx) - target)) idx = j;
        }
        log_line(format("  τ≈{:9.4g} ns: ∫A_jdt={:.6g}, ∫A_jdt/τ={:.6g}", tau_values(idx), col_area(idx),
                        ratio(idx)));
    }
}

}  // namespace velorin::core
