// SPDX-License-Identifier: MIT
// Statistics of a fitted amplitude vector, shared by the solvers, the searches,
// the L-curve and the backend. Counts per bin.
#pragma once

#include <optional>

#include <Eigen/Dense>

#include "core/core_settings.h"
#include "core/kernel.h"

namespace velorin::core {

// μ_i = max(m_i + max(background, 0), mu_floor) (counts); mu_floor is the
// settings' poisson_mu_floor.
Eigen::VectorXd poisson_mean_from_signal(const Eigen::Ref<const Eigen::VectorXd>& signal_model,
                                         double background, double mu_floor);

// 2·Σ [y ln(y/μ) − (y − μ)] with y = max(raw, 0), μ floored at mu_floor; a
// bin with y = 0 contributes 2μ. Summed, not scaled. Sizes must match.
double poisson_deviance(const Eigen::Ref<const Eigen::VectorXd>& raw_counts,
                        const Eigen::Ref<const Eigen::VectorXd>& mu, double mu_floor);

// c = 1/max(N, 1) for "poisson_mle" with poisson_mle_use_mean_deviance on, else 1.
double poisson_objective_scale(const CoreSettings& settings, const Eigen::Ref<const Eigen::VectorXd>& raw_counts);

// η = ‖D2·(α/s)‖₂ with s = regularization_scale(settings, alpha_scale).
double regularization_norm(const CoreSettings& settings, const Eigen::Ref<const Eigen::VectorXd>& alpha,
                           const Eigen::MatrixXd& D2, double alpha_scale = 1.0);

// ρ = ‖r‖₂, r = A·α − data, each r_i × w_i when `method` is poisson_wls and
// weights are given.
double data_residual_norm(FitMethod method, const ConvolutionKernel& A, const Eigen::Ref<const Eigen::VectorXd>& alpha,
                          const Eigen::Ref<const Eigen::VectorXd>& data,
                          const Eigen::VectorXd* weights = nullptr);

// p_j = τ_j·α_j / Σ τ_k·α_k, or all zeros when that sum is not > 0. tau_rise does
// not enter: the folded IRF keeps unit area, so column j integrates to τ_j anyway.
Eigen::VectorXd photon_fractions(const Eigen::Ref<const Eigen::VectorXd>& tau,
                                 const Eigen::Ref<const Eigen::VectorXd>& alpha,
                                 std::optional<double> tau_rise = std::nullopt);

}  // namespace velorin::core
