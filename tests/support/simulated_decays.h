// SPDX-License-Identifier: MIT
// Small simulated TCSPC records for the core's tests: a unit-area Gaussian IRF,
// a measured-looking IRF (Gaussian with an exponential tail) and a decay that is
// exactly the core's discrete model of a lifetime mixture convolved with it, so
// noise-free fits can recover the mixture, and the simulator's Poisson sampler.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "core/decay_simulation.h"

namespace velorin::test {

// A Gaussian IRF of unit area (dt·Σ = 1) centred at `centre` bins.
inline Eigen::VectorXd gaussian_irf(Eigen::Index n, double centre, double sigma_bins, double dt) {
    Eigen::VectorXd irf(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double z = (static_cast<double>(i) - centre) / sigma_bins;
        irf(i) = std::exp(-0.5 * z * z);
    }
    return irf / (dt * irf.sum());
}

// A small record: the raw IRF's shape and the lifetime mixture seen through it.
struct SyntheticShape {
    int bins = 1024;                  // raw histogram length
    double dt = 0.05;                 // ns per bin
    double irf_centre_ns = 4.0;       // IRF peak position in the raw histogram
    double irf_sigma_ns = 0.08;
    double irf_tail_ns = 0.2;         // exponential tail after the peak
    double irf_tail_weight = 0.05;
    std::vector<double> lifetimes = {0.5, 3.0};  // ns
    std::vector<double> fractions = {0.5, 0.5};  // photon fractions
    double peak_counts = 1e4;         // decay maximum without background
    double background = 0.0;          // flat counts per bin added to the decay
    int decay_delay_bins = 0;         // the decay sees the IRF this many bins later
    double rise_ns = 0.0;             // > 0: rise time folded into the IRF (the core's model)
};

// Noise-free raw IRF counts (peak ≈ 1e4, plus 2 counts of baseline).
inline Eigen::VectorXd synthetic_irf(const SyntheticShape& s) {
    Eigen::VectorXd irf(s.bins);
    for (int i = 0; i < s.bins; ++i) {
        const double t = i * s.dt - s.irf_centre_ns;
        const double gauss = std::exp(-0.5 * (t / s.irf_sigma_ns) * (t / s.irf_sigma_ns));
        const double tail = t > 0.0 ? s.irf_tail_weight * std::exp(-t / s.irf_tail_ns) : 0.0;
        irf[i] = 1e4 * (gauss + tail) + 2.0;
    }
    return irf;
}

// Expected decay counts: Σ_j a_j · dt·Σ_m f[m]·exp(−(n−m)·dt/τ_j) with f the
// baseline-free IRF delayed by decay_delay_bins, scaled to peak_counts, plus background.
inline Eigen::VectorXd synthetic_decay_mean(const SyntheticShape& s) {
    const Eigen::VectorXd irf = synthetic_irf(s).array() - 2.0;
    Eigen::VectorXd f = Eigen::VectorXd::Zero(s.bins);
    for (int i = 0; i < s.bins; ++i) {
        const int src = i - s.decay_delay_bins;
        if (src >= 0 && src < s.bins) f[i] = irf[src];
    }
    if (s.rise_ns > 0.0) {
        const double decay = std::exp(-s.dt / s.rise_ns);
        double c = 0.0;
        for (int n = 0; n < s.bins; ++n) {
            c = decay * c + s.dt * f[n];
            f[n] = c;
        }
    }
    f /= f.sum() * s.dt;
    Eigen::VectorXd model = Eigen::VectorXd::Zero(s.bins);
    for (std::size_t j = 0; j < s.lifetimes.size(); ++j) {
        const double tau = s.lifetimes[j];
        const double amplitude = s.fractions[j] / tau;  // column areas are ≈ τ
        const double decay = std::exp(-s.dt / tau);
        double c = 0.0;
        for (int n = 0; n < s.bins; ++n) {
            c = decay * c + s.dt * f[n];
            model[n] += amplitude * c;
        }
    }
    model *= s.peak_counts / model.maxCoeff();
    return model.array() + s.background;
}

// Poisson counts around `mean`, the same on every platform (the simulator's sampler).
inline Eigen::VectorXd poisson_sample(const Eigen::VectorXd& mean, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Eigen::VectorXd out(mean.size());
    for (Eigen::Index i = 0; i < mean.size(); ++i) {
        out[i] = static_cast<double>(core::internal::sample_poisson(rng, std::max(mean[i], 0.0)));
    }
    return out;
}

}  // namespace velorin::test
