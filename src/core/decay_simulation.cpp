// SPDX-License-Identifier: MIT
#include "core/decay_simulation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "common/fixed_math.h"
#include "common/errors.h"
#include "common/format.h"

namespace velorin::core {

namespace internal {

namespace {

// log(k!) for k ≥ 0: exact products up to 20!, Stirling's series beyond
// (truncation error below 1e-17 there).
double log_factorial(double k) {
    if (k <= 20.0) {
        double product = 1.0;
        for (double i = 2.0; i <= k; i += 1.0) product *= i;
        return fixed_math::log(product);
    }
    constexpr double HALF_LOG_TWO_PI = 0.91893853320467274178;
    const double inv = 1.0 / k;
    const double inv2 = inv * inv;
    const double series =
        inv * (1.0 / 12.0 - inv2 * (1.0 / 360.0 - inv2 * (1.0 / 1260.0 - inv2 * (1.0 / 1680.0))));
    return (k + 0.5) * fixed_math::log(k) - k + HALF_LOG_TWO_PI + series;
}

// Knuth's multiplication method; fast for small means.
std::int64_t poisson_by_multiplication(std::mt19937_64& generator, double mean) {
    const double limit = fixed_math::exp(-mean);
    std::int64_t k = 0;
    double product = 1.0;
    while (true) {
        product *= uniform01(generator);
        if (product <= limit) return k;
        ++k;
    }
}

// Hörmann (1993), "The transformed rejection method for generating Poisson
// random variables", algorithm PTRS; valid for means of 10 and above.
std::int64_t poisson_by_transformed_rejection(std::mt19937_64& generator, double mean) {
    const double slam = std::sqrt(mean);
    const double loglam = fixed_math::log(mean);
    const double b = 0.931 + 2.53 * slam;
    const double a = -0.059 + 0.02483 * b;
    const double log_inv_alpha = fixed_math::log(1.1239 + 1.1328 / (b - 3.4));
    const double vr = 0.9277 - 3.6224 / (b - 2.0);
    // Candidates beyond this cannot be accepted in double precision; skipping
    // them keeps the conversion to an integer defined.
    constexpr double LARGEST_CANDIDATE = 4.0e18;
    while (true) {
        const double u = uniform01(generator) - 0.5;
        const double v = uniform01(generator);
        const double us = 0.5 - std::fabs(u);
        if (us <= 0.0) continue;
        const double k = std::floor((2.0 * a / us + b) * u + mean + 0.43);
        if (us >= 0.07 && v <= vr && k >= 0.0) return static_cast<std::int64_t>(k);
        if (k < 0.0 || k > LARGEST_CANDIDATE || (us < 0.013 && v > us)) continue;
        const double lhs = fixed_math::log(v) + log_inv_alpha - fixed_math::log(a / (us * us) + b);
        const double rhs = -mean + k * loglam - log_factorial(k);
        if (lhs <= rhs) return static_cast<std::int64_t>(k);
    }
}

}  // namespace

double uniform01(std::mt19937_64& generator) {
    return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

std::int64_t sample_poisson(std::mt19937_64& generator, double mean) {
    if (!(mean > 0.0)) return 0;
    return mean < 10.0 ? poisson_by_multiplication(generator, mean)
                       : poisson_by_transformed_rejection(generator, mean);
}

}  // namespace internal

namespace {

constexpr double FWHM_PER_SIGMA = 2.3548200450309493;  // 2 sqrt(2 ln 2)
constexpr double SQRT_HALF = 0.70710678118654752440;

// Probability mass of one bin [a, b) under a shape that the callers assemble
// from two primitives: the Gaussian N(mu, sigma) and the exponentially
// modified Gaussian EMG(mu, sigma, tau) = N(mu, sigma) ⊗ exp(-t/tau)/tau.
// Left of the centre the mass is a difference of distribution functions,
// right of it a difference of survival functions, so neither tail is lost to
// cancellation against 1.
struct Gaussian {
    double mu;
    double sigma;
};

// Beyond this many standard deviations erfc has underflowed to exactly 0 (or
// 2), so the short cuts below give the same bits as the full formulas.
constexpr double FAR_Z = 40.0;
// exp of anything below this is exactly 0.
constexpr double EXP_UNDERFLOW = -746.0;

double gaussian_mass(const Gaussian& g, double a, double b) {
    const double za = (a - g.mu) / g.sigma;
    const double zb = (b - g.mu) / g.sigma;
    if (za > FAR_Z || zb < -FAR_Z) return 0.0;
    if (a >= g.mu) return 0.5 * (std::erfc(za * SQRT_HALF) - std::erfc(zb * SQRT_HALF));
    return 0.5 * (std::erfc(-zb * SQRT_HALF) - std::erfc(-za * SQRT_HALF));
}

// exp(sigma²/(2 tau²) − (t − mu)/tau) · Φ(z − sigma/tau), evaluated through its
// logarithm so that a huge exponential never meets a vanishing Φ.
double emg_exponential_term(const Gaussian& g, double tau, double t) {
    const double z = (t - g.mu) / g.sigma;
    const double r = g.sigma / tau;
    const double tail = 0.5 * std::erfc((r - z) * SQRT_HALF);
    if (tail <= 0.0) return 0.0;
    return fixed_math::exp(0.5 * r * r - (t - g.mu) / tau + fixed_math::log(tail));
}

double emg_mass(const Gaussian& g, double tau, double a, double b) {
    const double za = (a - g.mu) / g.sigma;
    const double zb = (b - g.mu) / g.sigma;
    if (zb < -FAR_Z) return 0.0;  // long before the pulse
    const double r = g.sigma / tau;
    if (za > FAR_Z && za - r > FAR_Z) {
        // Long after the pulse only the exponential remains, and a long record
        // is mostly this case: skip the error functions.
        const double ea = 0.5 * r * r - (a - g.mu) / tau;
        if (ea < EXP_UNDERFLOW) return 0.0;
        return fixed_math::exp(ea) - fixed_math::exp(0.5 * r * r - (b - g.mu) / tau);
    }
    const double ta = emg_exponential_term(g, tau, a);
    const double tb = emg_exponential_term(g, tau, b);
    if (a >= g.mu) {  // survival S(t) = Φ(−z) + term(t)
        return 0.5 * (std::erfc(za * SQRT_HALF) - std::erfc(zb * SQRT_HALF)) + (ta - tb);
    }
    // distribution F(t) = Φ(z) − term(t)
    return 0.5 * (std::erfc(-zb * SQRT_HALF) - std::erfc(-za * SQRT_HALF)) - (tb - ta);
}

// Per-bin masses of the IRF and of one lifetime's decay through that IRF.
// IRF = (1 − w) N + w EMG(tau_tail). The decay of lifetime tau is the IRF
// convolved with exp(−t/tau)/tau; since the convolution of two normalised
// exponentials is (tau p_tau − tau_tail p_tail)/(tau − tau_tail), it is
// (1 − w) EMG(tau) + w (tau EMG(tau) − tau_tail EMG(tau_tail))/(tau − tau_tail).
class BinnedShapes {
public:
    explicit BinnedShapes(const DecaySimulationSettings& s)
        : gaussian_{s.irf_position_ns, s.irf_fwhm_ns / FWHM_PER_SIGMA},
          tail_time_(IRF_TAIL_TIME_PER_FWHM * s.irf_fwhm_ns),
          bin_width_(s.bin_width_ns),
          bins_(static_cast<std::size_t>(s.bins)) {}

    std::vector<double> irf() const {
        std::vector<double> mass(bins_);
        for (std::size_t i = 0; i < bins_; ++i) {
            const auto [a, b] = edges(i);
            mass[i] = (1.0 - IRF_TAIL_FRACTION) * gaussian_mass(gaussian_, a, b) +
                      IRF_TAIL_FRACTION * emg_mass(gaussian_, tail_time_, a, b);
        }
        return clamp_non_negative(std::move(mass));
    }

    std::vector<double> decay(double tau) const {
        // At tau = tail time the mixture formula divides 0 by 0. Within 1e-4
        // of it the tail term is taken for a lifetime 1e-4 away: the shape
        // changes by less than 1e-5 of its value, far below the noise.
        constexpr double MIN_SEPARATION = 1e-4;
        double tau_for_tail = tau;
        if (std::fabs(tau - tail_time_) < MIN_SEPARATION * tail_time_) {
            tau_for_tail = tail_time_ * (tau >= tail_time_ ? 1.0 + MIN_SEPARATION : 1.0 - MIN_SEPARATION);
        }
        const double denominator = tau_for_tail - tail_time_;
        std::vector<double> mass(bins_);
        for (std::size_t i = 0; i < bins_; ++i) {
            const auto [a, b] = edges(i);
            const double direct = emg_mass(gaussian_, tau, a, b);
            const double through_tail = (tau_for_tail * emg_mass(gaussian_, tau_for_tail, a, b) -
                                         tail_time_ * emg_mass(gaussian_, tail_time_, a, b)) /
                                        denominator;
            mass[i] = (1.0 - IRF_TAIL_FRACTION) * direct + IRF_TAIL_FRACTION * through_tail;
        }
        return clamp_non_negative(std::move(mass));
    }

private:
    std::pair<double, double> edges(std::size_t i) const {
        const double index = static_cast<double>(i);
        return {index * bin_width_, (index + 1.0) * bin_width_};
    }

    // Rounding in the differences can leave −1e-17-sized masses far out in a tail.
    static std::vector<double> clamp_non_negative(std::vector<double> v) {
        for (double& x : v) x = std::max(x, 0.0);
        return v;
    }

    Gaussian gaussian_;
    double tail_time_;
    double bin_width_;
    std::size_t bins_;
};

void require(bool condition, const std::string& message) {
    if (!condition) throw InvalidValueError(message);
}

double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

void validate_simulation_settings(const DecaySimulationSettings& s) {
    require(!s.lifetimes_ns.empty(), "at least one lifetime is required");
    for (const double tau : s.lifetimes_ns) {
        require(std::isfinite(tau) && tau > 0.0,
                velorin::format("lifetimes must be finite and greater than 0 ns, got {}", repr(tau)));
    }
    require(s.fractions.size() == s.lifetimes_ns.size(),
            velorin::format("fractions must give one value per lifetime ({} lifetimes, {} fractions)",
                            s.lifetimes_ns.size(), s.fractions.size()));
    double sum = 0.0;
    for (const double f : s.fractions) {
        require(std::isfinite(f) && f >= 0.0,
                velorin::format("fractions must be finite and non-negative, got {}", repr(f)));
        sum += f;
    }
    require(std::fabs(sum - 1.0) <= 1e-6, velorin::format("fractions must sum to 1, they sum to {}", repr(sum)));
    require(std::isfinite(s.bin_width_ns) && s.bin_width_ns > 0.0,
            velorin::format("bin width must be finite and greater than 0 ns, got {}", repr(s.bin_width_ns)));
    require(s.bins >= 2 && s.bins <= MAX_SIMULATION_BINS,
            velorin::format("bins must be between 2 and {}, got {}", MAX_SIMULATION_BINS, s.bins));
    require(std::isfinite(s.background) && s.background >= 0.0,
            velorin::format("background must be finite and non-negative, got {}", repr(s.background)));
    require(std::isfinite(s.peak_counts) && s.peak_counts > s.background &&
                s.peak_counts <= MAX_SIMULATION_PEAK_COUNTS,
            velorin::format("peak counts must be above the background ({}) and at most {}, got {}",
                            repr(s.background), repr(MAX_SIMULATION_PEAK_COUNTS), repr(s.peak_counts)));
    require(std::isfinite(s.irf_fwhm_ns) && s.irf_fwhm_ns > 0.0,
            velorin::format("IRF FWHM must be finite and greater than 0 ns, got {}", repr(s.irf_fwhm_ns)));
    const double record_ns = static_cast<double>(s.bins) * s.bin_width_ns;
    require(std::isfinite(s.irf_position_ns) && s.irf_position_ns >= 0.0 && s.irf_position_ns < record_ns,
            velorin::format("IRF position must lie inside the record (0 to {} ns), got {}", repr(record_ns),
                            repr(s.irf_position_ns)));
}

DecayModel expected_counts(const DecaySimulationSettings& s) {
    validate_simulation_settings(s);
    const BinnedShapes shapes(s);
    const auto n = static_cast<std::size_t>(s.bins);

    DecayModel model;
    std::vector<double> signal(n, 0.0);
    for (std::size_t j = 0; j < s.lifetimes_ns.size(); ++j) {
        std::vector<double> component = shapes.decay(s.lifetimes_ns[j]);
        for (std::size_t i = 0; i < n; ++i) {
            component[i] *= s.fractions[j];
            signal[i] += component[i];
        }
        model.components.push_back(std::move(component));
    }
    std::vector<double> irf = shapes.irf();

    // A record too short or too coarse to hold any signal cannot be scaled.
    const double signal_peak = max_of(signal);
    const double irf_peak = max_of(irf);
    require(signal_peak > 0.0 && irf_peak > 0.0, "the record holds no signal; check bins, bin width and IRF position");

    const double decay_scale = (s.peak_counts - s.background) / signal_peak;
    for (auto& component : model.components) {
        for (double& x : component) x *= decay_scale;
    }
    model.decay.resize(n);
    for (std::size_t i = 0; i < n; ++i) model.decay[i] = s.background + decay_scale * signal[i];
    const double irf_scale = (s.peak_counts - s.background) / irf_peak;
    model.irf.resize(n);
    for (std::size_t i = 0; i < n; ++i) model.irf[i] = s.background + irf_scale * irf[i];
    return model;
}

SimulatedRecord simulate_decay(const DecaySimulationSettings& s) {
    const DecayModel model = expected_counts(s);
    std::mt19937_64 generator(s.seed);
    SimulatedRecord record;
    record.decay.reserve(model.decay.size());
    for (const double mean : model.decay) {
        record.decay.push_back(static_cast<double>(internal::sample_poisson(generator, mean)));
    }
    record.irf.reserve(model.irf.size());
    for (const double mean : model.irf) {
        record.irf.push_back(static_cast<double>(internal::sample_poisson(generator, mean)));
    }
    return record;
}

namespace internal {

double gaussian_bin_mass(double mu, double sigma, double a, double b) { return gaussian_mass({mu, sigma}, a, b); }

double emg_bin_mass(double mu, double sigma, double tau, double a, double b) {
    return emg_mass({mu, sigma}, tau, a, b);
}

}  // namespace internal

}  // namespace velorin::core
