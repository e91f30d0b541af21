// SPDX-License-Identifier: MIT
// Building the active IRF and the kernel matrix, and the kernel's normalisation
// diagnostics: the one pipeline from a raw IRF (or the Gaussian), an offset and
// a rise time to the kernel, shared by the analysis, the searches and the
// bootstrap.
//
// Convolution (f ⊛ g)[n] = dt·Σ_{m=0..n} f[m]·g[n−m], n = 0..N−1 (the linear
// convolution truncated to N samples). With g = exp(−k·t) it is computed exactly
// by the first-order recursion c[n] = exp(−k·dt)·c[n−1] + dt·f[n]: O(N) per
// column, no transform, equal to the direct sum up to round-off.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <Eigen/Dense>

#include "core/core_settings.h"
#include "core/kernel.h"
#include "core/periodic_excitation.h"
#include "core/run_control.h"

namespace velorin::core {

class KernelCache;

// The setting kernel_bins as text ("sampled", "integrated") and back; none for
// any other text.
std::optional<KernelBins> parse_kernel_bins(std::string_view text);
std::string_view kernel_bins_text(KernelBins bins);

// f ⊛ exp(−k·t) over the first N = f.size() samples of width dt ns, by the
// recursion above.
Eigen::VectorXd convolve_with_exponential(const Eigen::Ref<const Eigen::VectorXd>& f, double k, double dt);

// The rise rate 1/τ_r (ns⁻¹) of a rise time; none for an absent or
// non-positive one.
std::optional<double> rise_rate(std::optional<double> tau_rise);

// The IRF the basis uses (N values, 1/ns). Without k_rise: a copy of irf. With a
// rise rate k_rise (ns⁻¹): irf ⊛ exp(−k_rise·t) scaled to dt·Σ = 1, its bins
// sampled or integrated as `bins` says (exponential_recursion.h); throws
// InvalidValueError "Folded IRF area is zero or negative." when that area is ≤ 0.
// Precondition: irf.size() ≥ N (the first N values are used).
Eigen::VectorXd build_active_irf(Eigen::Index N, const Eigen::Ref<const Eigen::VectorXd>& irf,
                                 std::optional<double> k_rise, double dt, KernelBins bins = KernelBins::sampled);

// Writes the N × M matrix whose column j is active ⊛ exp(−k_j·t) into `out`
// (N = active_irf.size() rows, M = k_values.size() columns). Under periodic
// excitation (period T > 0 ns) each column is instead the steady state of the
// pulse train: the single pulse's column plus the tails of every earlier pulse
// (exponential_recursion.h), less its mean over the excitation's background
// rows when it names some (periodic_excitation.h). With bins = integrated each
// value is the column's integral over its bin (exponential_recursion.h), the
// earlier pulses' tails included. Throws InvalidValueError when T < N·dt or
// the background rows do not lie inside [0, N).
void fill_dense_kernel_matrix(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                              const Eigen::Ref<const Eigen::VectorXd>& k_values, double dt,
                              Eigen::Ref<Eigen::MatrixXd> out, const PeriodicExcitation& excitation = {},
                              KernelBins bins = KernelBins::sampled);

// The same as a new matrix.
Eigen::MatrixXd build_dense_kernel_matrix(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                                          const Eigen::Ref<const Eigen::VectorXd>& k_values, double dt,
                                          const PeriodicExcitation& excitation = {},
                                          KernelBins bins = KernelBins::sampled);

// The kernel A (N × M = active_irf.size() × k_values.size()) in the
// representation the settings ask for (their dt, kernel_representation,
// kernel_bins, and excitation_period_ns with the background window:
// periodic_excitation()). A
// compressed kernel comes through `cache` when one is given, so a second fit of
// the same record skips its construction and its QR reduction.
std::shared_ptr<const ConvolutionKernel> build_kernel(const CoreSettings& settings,
                                                      const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                                                      const Eigen::Ref<const Eigen::VectorXd>& k_values,
                                                      KernelCache* cache = nullptr);

// The IRF vectors and the kernel of one (offset, rise time).
struct KernelModel {
    Eigen::VectorXd processed_irf;  // N values, 1/ns: prepare_irf_at(settings, irf_raw, offset)
    Eigen::VectorXd active_irf;     // N values, 1/ns: processed_irf folded with the rise time
    std::shared_ptr<const ConvolutionKernel> A;
};

// The pipeline: the IRF at `offset` (measured or Gaussian, data_preparation.h),
// folded with `tau_rise` (absent or ≤ 0: no rise), and its kernel over
// k_values. N = stop_data − start_data. Throws as prepare_irf_at and
// build_active_irf do.
KernelModel build_kernel_model(const CoreSettings& settings, const Eigen::VectorXd* irf_raw, double offset,
                               std::optional<double> tau_rise, const Eigen::Ref<const Eigen::VectorXd>& k_values,
                               KernelCache* cache = nullptr);

// Writes the "--- Kernel normalisation diagnostics ---" block to the log: IRF and active-IRF
// areas, the median and range of ∫A_j dt / τ_j over 10·dt < τ_j < 0.1·maxtime,
// and the columns nearest τ = 1, 10, 100, 1000 ns.
void print_kernel_diagnostics(const CoreSettings& settings, const Eigen::Ref<const Eigen::VectorXd>& irf,
                              const Eigen::Ref<const Eigen::VectorXd>& active_irf, const ConvolutionKernel& A,
                              const Eigen::Ref<const Eigen::VectorXd>& tau_values, const RunControl& control);

}  // namespace velorin::core
