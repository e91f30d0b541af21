// SPDX-License-Identifier: MIT
// Phasors of decays and of every pixel of a lifetime image.
//
// A decay I(t) excited with period T has at harmonic n the phasor
//   g + i·s = Σ I(t)·e^{i·nω·t} / Σ I(t),   ω = 2π/T,
// the first Fourier coefficient of the periodic decay normalised by its
// photons. A single exponential of lifetime τ then lies on the semicircle
//   g = 1/(1 + (nωτ)²), s = nωτ/(1 + (nωτ)²),
// a mixture at the photon-weighted mean of its components' points, and a
// decay convolved with the instrument response at the product of the two
// phasors: dividing by the response's phasor (or by the ratio of a reference's
// measured phasor to the one its known lifetime has) calibrates.
//
// Bin b holds the photons of [b·Δt, (b+1)·Δt) from the record start; the
// sum uses the bin centres and divides by sinc(nωΔt/2), so that the phasor
// of a histogram equals that of the continuous decay it bins (exactly for a
// decay constant across each bin, to the aliasing of harmonics beyond the
// bin count otherwise). Time zero is the record start, so an uncalibrated
// phasor carries the instrument's delay as a phase.
//
// Every cosine and sine comes from common/fixed_math.h and every pixel is
// summed in one fixed order, so maps are the same bits on any processor and
// with any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/image_cube.h"

namespace velorin::core {

// A point of the phasor plane, g + i·s; also a calibration factor.
struct Phasor {
    double g = 0.0;
    double s = 0.0;
};

// Complex product, quotient and modulus √(g² + s²).
Phasor multiply(Phasor a, Phasor b);
Phasor divide(Phasor a, Phasor b);
double modulation(Phasor p);

// The time axis the phasor is taken on.
struct PhasorAxis {
    double bin_width_ns = 0.0;    // ns per bin, > 0
    double sync_period_ns = 0.0;  // ns between laser pulses, > 0
    int harmonic = 1;             // n ≥ 1
};

// nω = 2πn/T in rad/ns. Throws InvalidValueError for a bad axis.
double angular_frequency(const PhasorAxis& axis);

// What is subtracted before the sums. Both zero/absent: nothing.
struct PhasorBackground {
    double counts_per_bin = 0.0;  // a fixed count per bin and pixel, ≥ 0
    // Or, when set, each decay's own mean count over bins [first, last).
    std::optional<std::size_t> window_first;
    std::optional<std::size_t> window_last;
};

// The phasor of one decay (counts per bin, record start at bin 0) and its
// photons after background subtraction. A decay whose net photons are not
// > 0 gives g = s = NaN. Throws InvalidValueError for a bad axis or
// background (negative or non-finite count, window empty or past the decay).
struct DecayPhasor {
    Phasor phasor;
    double net_counts = 0.0;
};
DecayPhasor decay_phasor(std::span<const double> decay, const PhasorAxis& axis,
                         const PhasorBackground& background = {});

// The point of a single exponential of lifetime τ (ns, ≥ 0) at nω (rad/ns).
Phasor single_exponential_phasor(double lifetime_ns, double angular_frequency_rad_per_ns);
// The phasor of a Gaussian response of standard deviation σ (ns, > 0)
// centred at `centre_ns` from the record start, repeating with the period:
// e^{i·nω·centre}·e^{−(nωσ)²/2}.
Phasor gaussian_response_phasor(double sigma_ns, double centre_ns, double angular_frequency_rad_per_ns);

// Calibration factors, to multiply measured phasors by. From the response's
// measured phasor: 1/irf. From a reference of known lifetime: its true point
// over its measured one (the phase shift and modulation scale that carry the
// one into the other). Throw InvalidValueError when the measured phasor is
// zero or not finite, or the lifetime is negative or not finite.
Phasor calibration_from_response(Phasor measured_response);
Phasor calibration_from_reference(Phasor measured_reference, double reference_lifetime_ns,
                                  double angular_frequency_rad_per_ns);

// Lifetimes from a phasor at nω: τ_φ = tan φ/(nω) = s/(g·nω), and
// τ_m = √(1/m² − 1)/(nω). NaN where undefined (g = 0, m = 0 or m > 1, NaN in).
double phase_lifetime_ns(Phasor p, double angular_frequency_rad_per_ns);
double modulation_lifetime_ns(Phasor p, double angular_frequency_rad_per_ns);

struct PhasorImageSettings {
    PhasorAxis axis;
    PhasorBackground background;
    Phasor calibration{1.0, 0.0};  // multiplies every pixel's phasor
    std::uint64_t min_photons = 1;  // pixels with fewer raw photons get NaN
    int median_passes = 0;          // 3 × 3 median filter of g and s, applied this often (≥ 0)
    std::int64_t threads = 1;       // worker threads; < 1: all the machine has
};

// Maps of one channel, row-major (pixel y·width + x). Excluded pixels (below
// the threshold, no net photons) hold NaN in g, s and both lifetimes.
struct PhasorImage {
    std::size_t width = 0;
    std::size_t height = 0;
    double angular_frequency_rad_per_ns = 0.0;
    std::vector<std::uint64_t> counts;  // raw photons per pixel
    std::vector<double> g, s;           // calibrated and filtered
    std::vector<double> tau_phase_ns, tau_modulation_ns;
};

// Throws InvalidValueError for bad settings or a channel outside the cube.
PhasorImage image_phasor(const ImageCube& cube, std::size_t channel, const PhasorImageSettings& settings);

// The 3 × 3 median filter, `passes` times, of a row-major map in place. The
// median of each pixel runs over its finite neighbours inside the image
// (itself included; with an even number, the mean of the middle two); NaN
// pixels stay NaN and are not counted.
void median_filter_3x3(std::span<double> map, std::size_t width, std::size_t height, int passes);

}  // namespace velorin::core
