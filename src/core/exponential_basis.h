// SPDX-License-Identifier: MIT
// The exponential basis E[n, j] = exp(−k_j·n·dt) (N bins × M rates) in
// interpolative form: E ≈ E[:, J]·T, with J a set of r "skeleton" rates and T an
// r × M interpolation matrix whose skeleton columns are the identity.
//
// Why: the kernel factors exactly as A = C·E with C the causal convolution with
// the active IRF, so A ≈ A[:, J]·T — r exact kernel columns (built by the same
// recursion as the dense kernel) and a small T that depends only on (N, dt, the
// rate grid). E has low numerical rank (decaying exponentials on a logarithmic
// grid): r ≈ 70–80 of 500 at the default window.
//
// Truncation: J comes from a column-pivoted QR of a ±1 sketch Ω·E (ℓ × M,
// ℓ ≥ r + 16, Ω fixed by a seed so every process picks the same basis). The
// factorisation stops at |R_ii| ≤ BASIS_RELATIVE_TOLERANCE·|R_00|, i.e. where the
// remaining columns of E are round-off against its largest column; an exact QR
// of E itself is used instead when N is not larger than the sketch. For long
// records (N > 4096) the sketch acts on 1024 rows of E instead of all N: every
// bin below 64, then bins at a constant ratio, each row weighted by √(bins it
// stands for). E's columns are smooth in log(time), which that spacing resolves;
// measured on 7-decade grids at N = 20 000 and 64 978 (dt 0.004–0.128 ns) every
// column of E is reproduced within 1e-12 of its norm, as with the full sketch.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Dense>

namespace velorin::core {

// Relative truncation level of the skeleton selection: a few units of double
// round-off (2.2e-16) against the largest column of E.
inline constexpr double BASIS_RELATIVE_TOLERANCE = 1e-15;

struct ExponentialBasis {
    Eigen::Index rows = 0;                 // N, bins
    double dt = 0.0;                       // ns per bin the basis was built for
    Eigen::VectorXd k_values;              // M rates, ns⁻¹ (the grid it was built for)
    std::vector<Eigen::Index> skeleton;    // J: r column indices into k_values, ascending
    Eigen::VectorXd skeleton_rates;        // k_values[J], ns⁻¹
    Eigen::MatrixXd interpolation;         // T, r × M: E ≈ E[:, J]·T, T[:, J] = identity

    Eigen::Index rank() const { return static_cast<Eigen::Index>(skeleton.size()); }

    ExponentialBasis() = default;
    ExponentialBasis(const ExponentialBasis&) = delete;
    ExponentialBasis& operator=(const ExponentialBasis&) = delete;
};

// Builds the basis for N bins of width dt (ns) and the rates k_values (ns⁻¹,
// each finite and ≥ 0). Cost O(N·M·ℓ) once; deterministic. Throws
// InvalidValueError for N < 1, an empty grid, dt not finite and > 0, or a rate
// that is negative or not finite.
std::shared_ptr<const ExponentialBasis> compute_exponential_basis(Eigen::Index N, double dt,
                                                                  const Eigen::Ref<const Eigen::VectorXd>& k_values);

// The basis for (N, dt, k_values) from the process-wide cache, computed on first
// use. Keys match bit for bit. Thread-safe; the most recently used
// EXPONENTIAL_BASIS_CACHE_SIZE bases are kept (a few hundred kB each).
inline constexpr std::size_t EXPONENTIAL_BASIS_CACHE_SIZE = 4;
std::shared_ptr<const ExponentialBasis> exponential_basis(Eigen::Index N, double dt,
                                                          const Eigen::Ref<const Eigen::VectorXd>& k_values);

// Empties the cache (benchmarks of the first fit, tests).
void clear_exponential_basis_cache();

// Bases computed since start-up (tests of the cache).
std::size_t exponential_basis_computations();

}  // namespace velorin::core
