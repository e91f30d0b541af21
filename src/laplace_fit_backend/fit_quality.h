// SPDX-License-Identifier: MIT
// How far to trust a finished fit: the Poisson deviance per bin in the rise,
// the body and the tail of the window, and warnings for the signs of a fit
// set up wrongly. run_fit fills both into the result; the command line, the
// window and the Python module show them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velorin::backend {

struct FitResult;

// The window's regions, in fit-window bins: the rise is the IRF peak ± 3 IRF
// FWHM; the body follows it while the fitted signal is at least 5 % of its
// peak; every other bin (before the rise, and the tail after the body) is
// the tail.
enum class FitRegion { rise, body, tail };
inline constexpr std::array<const char*, 3> FIT_REGION_NAMES = {"rise", "body", "tail"};

struct RegionDeviance {
    std::array<double, 3> per_bin{};        // Poisson deviance / bin of each region; NaN for an empty region
    std::array<std::int64_t, 3> bins{};     // bins in each region
};

// Per region, with the fit's own mean (fit_raw_mean) and the same per-bin
// terms as the total Poisson deviance, so the regions' deviances add up to it.
RegionDeviance region_deviance(const FitResult& result);

// The doubts about a finished fit, each one line ("the IRF peak ... lies
// outside the fit window ..."):
// - a measured IRF whose peak lies outside the fit window;
// - a decay background above 3 % of the decay's peak (the window overlaps the rise);
// - an offset or rise-time search that stopped at a bound of its range (within 5 % of it);
// - a window that stops while the decay is still well above its background;
// - a Poisson deviance above 3 per bin around the rise.
std::vector<std::string> fit_warnings(const FitResult& result, const RegionDeviance& regions);

}  // namespace velorin::backend
