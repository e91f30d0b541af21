// SPDX-License-Identifier: MIT
// Simulated TCSPC records with a known truth: a decay and its matching IRF.
//
// The decay is a mixture of exponential lifetimes given as photon fractions,
// convolved with the instrument response, plus a flat background, with Poisson
// noise. The instrument response is a Gaussian of the given FWHM whose photons
// partly (IRF_TAIL_FRACTION) arrive through a weak exponential tail of time
// constant IRF_TAIL_TIME_PER_FWHM × FWHM, as a real detector's response does.
// Every bin holds the exact integral of the model over its time interval
// [i·dt, (i+1)·dt), so coarse bins and narrow IRFs are modelled correctly.
//
// The noise comes from std::mt19937_64 (whose output sequence the C++ standard
// fixes) and a Poisson sampler written here from +, −, ×, ÷ and sqrt only, so a
// seed gives the same counts with every compiler and standard library.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace velorin::core {

// Share of the IRF's photons in its exponential tail (the rest are Gaussian).
inline constexpr double IRF_TAIL_FRACTION = 0.05;
// Time constant of the tail, in units of the IRF's FWHM.
inline constexpr double IRF_TAIL_TIME_PER_FWHM = 1.0;
// Largest record the simulator builds (bins), to keep allocations bounded.
inline constexpr std::int64_t MAX_SIMULATION_BINS = 1048576;
// Largest peak count: keeps every noisy count far inside an unsigned 32-bit bin.
inline constexpr double MAX_SIMULATION_PEAK_COUNTS = 1.0e9;

// What to simulate. The defaults give a PicoHarp-like record that the fit's
// default window (start_data 100, maxtime 8330 ns, dt 0.128 ns) covers.
struct DecaySimulationSettings {
    std::vector<double> lifetimes_ns{0.4, 3.2};  // ns, each > 0
    std::vector<double> fractions{0.6, 0.4};     // photon fractions, one per lifetime, sum 1
    double bin_width_ns = 0.128;                 // ns per bin, > 0
    std::int64_t bins = 65536;                   // record length, 2..MAX_SIMULATION_BINS
    double peak_counts = 10000.0;                // expected counts of the highest bin (background included)
    double background = 0.2;                     // expected flat background, counts per bin, in decay and IRF
    double irf_fwhm_ns = 0.2;                    // FWHM of the IRF's Gaussian, ns, > 0
    double irf_position_ns = 25.6;               // centre of the IRF's Gaussian from the record start, ns
    std::uint64_t seed = 1;                      // seed of the noise generator
};

// Noise-free expected counts per bin, all vectors `bins` long.
struct DecayModel {
    std::vector<std::vector<double>> components;  // signal of each lifetime, no background
    std::vector<double> decay;                    // background + sum of the components
    std::vector<double> irf;                      // background + IRF signal
};

// One noisy record: whole-number counts per bin, stored as 64-bit floats.
struct SimulatedRecord {
    std::vector<double> decay;
    std::vector<double> irf;
};

// Throws InvalidValueError naming the first bad setting: lifetimes empty, not
// finite or not > 0; fractions not one per lifetime, negative, not finite or
// not summing to 1 (within 1e-6); bin width or FWHM not finite or not > 0;
// bins outside 2..MAX_SIMULATION_BINS; background not finite or negative;
// peak counts not finite, not above the background or above
// MAX_SIMULATION_PEAK_COUNTS; IRF position not finite or outside the record.
void validate_simulation_settings(const DecaySimulationSettings& settings);

// The expected counts. The decay's and the IRF's highest bins each hold
// `peak_counts`; a lifetime's component carries its photon fraction of the
// decay's signal (less whatever lies beyond the record's end).
// Throws as validate_simulation_settings.
DecayModel expected_counts(const DecaySimulationSettings& settings);

// The noisy record: each bin an independent Poisson draw around the model's
// expectation, decay bins first, then IRF bins, from one generator seeded with
// `settings.seed`. Throws as validate_simulation_settings.
SimulatedRecord simulate_decay(const DecaySimulationSettings& settings);

namespace internal {

// Uniform real in [0, 1) from the top 53 bits of one generator output.
double uniform01(std::mt19937_64& generator);

// One Poisson draw with the given mean (≥ 0, finite): inversion for means
// below 10, Hörmann's transformed rejection (PTRS) above.
std::int64_t sample_poisson(std::mt19937_64& generator, double mean);

// Probability that a Gaussian N(mu, sigma) time falls in [a, b), and that of
// the Gaussian plus an exponential delay of mean tau (ns throughout); each
// tail is taken from the side where it does not cancel against 1.
double gaussian_bin_mass(double mu, double sigma, double a, double b);
double emg_bin_mass(double mu, double sigma, double tau, double a, double b);

}  // namespace internal

}  // namespace velorin::core
