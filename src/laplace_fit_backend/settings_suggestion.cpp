// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/settings_suggestion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <variant>

#include "common/errors.h"
#include "common/fixed_math.h"
#include "common/format.h"
#include "laplace_fit_backend/decay_settings.h"

namespace velorin::backend {

namespace {

// The longest lifetime the grid holds when the excitation period is in the
// model, in periods (see the suggestion's k_min).
constexpr int kLongestPeriods = 4;
// The share of the tail's end level that must reach the next pulse for the
// period to go into the model.
constexpr double kCarriedToNextPulse = 0.1;

using Counts = std::span<const double>;
using Index = std::int64_t;

// Pre-rise regions shorter or emptier than this give too noisy a level.
constexpr Index kMinBackgroundBins = 30;
constexpr double kMinBackgroundCounts = 100.0;
// The 10–90 % rise of a Gaussian's integral is 2·1.2816 σ.
constexpr double kRiseSigmas = 2.5631031310892007;
constexpr double kFwhmPerSigma = 2.3548200450309493;

double sum(Counts y, Index from, Index to) {
    double s = 0.0;
    for (Index i = from; i < to; ++i) s += y[static_cast<std::size_t>(i)];
    return s;
}

double mean(Counts y, Index from, Index to) { return to > from ? sum(y, from, to) / static_cast<double>(to - from) : 0.0; }

double median(Counts y, Index from, Index to) {
    if (to <= from) return 0.0;
    std::vector<double> v(y.begin() + from, y.begin() + to);
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// Centred moving average over `width` (odd) bins, shorter at the ends.
std::vector<double> smoothed(Counts y, Index width) {
    const Index n = static_cast<Index>(y.size());
    std::vector<double> prefix(static_cast<std::size_t>(n) + 1, 0.0);
    for (Index i = 0; i < n; ++i) prefix[static_cast<std::size_t>(i) + 1] = prefix[static_cast<std::size_t>(i)] + y[static_cast<std::size_t>(i)];
    std::vector<double> out(static_cast<std::size_t>(n));
    const Index half = width / 2;
    for (Index i = 0; i < n; ++i) {
        const Index a = std::max<Index>(0, i - half);
        const Index b = std::min(n, i + half + 1);
        out[static_cast<std::size_t>(i)] = (prefix[static_cast<std::size_t>(b)] - prefix[static_cast<std::size_t>(a)]) / static_cast<double>(b - a);
    }
    return out;
}

// What the leading edge and the peak of one curve tell.
struct Shape {
    Index peak = 0;             // bin of the maximum
    double base = 0.0;          // level before the rise, counts per bin
    double edge50 = 0.0;        // fractional bin where the rise crosses half the height
    double edge10 = 0.0;        // ... 10 % ...
    double edge90 = 0.0;        // ... 90 %
    Index rise = 0;             // last bin before the rise leaves the noise
    double fwhm = 1.0;          // full width at half maximum, bins
    Index last_counted = 0;     // last bin holding a count
};

// The fractional bin, going back from the peak, where `s` falls to `level`.
double crossing_before(const std::vector<double>& s, Index peak, double level) {
    for (Index i = peak; i > 0; --i) {
        const double hi = s[static_cast<std::size_t>(i)];
        const double lo = s[static_cast<std::size_t>(i - 1)];
        if (lo <= level) return hi > lo ? static_cast<double>(i - 1) + (level - lo) / (hi - lo) : static_cast<double>(i - 1);
    }
    return 0.0;
}

double crossing_after(const std::vector<double>& s, Index peak, double level) {
    const Index n = static_cast<Index>(s.size());
    for (Index i = peak; i + 1 < n; ++i) {
        const double hi = s[static_cast<std::size_t>(i)];
        const double lo = s[static_cast<std::size_t>(i + 1)];
        if (lo <= level) return hi > lo ? static_cast<double>(i) + (hi - level) / (hi - lo) : static_cast<double>(i + 1);
    }
    return static_cast<double>(n - 1);
}

Shape shape_of(Counts y) {
    const Index n = static_cast<Index>(y.size());
    Shape s;
    // A light smoothing keeps single noisy bins from deciding the peak and the edges.
    const std::vector<double> sm = smoothed(y, 3);
    s.peak = std::max_element(sm.begin(), sm.end()) - sm.begin();
    const double top = sm[static_cast<std::size_t>(s.peak)];
    // The level before the rise: the median of the first half before the half-height crossing.
    Index half_raw = 0;
    while (half_raw < s.peak && sm[static_cast<std::size_t>(half_raw)] < 0.5 * top) ++half_raw;
    s.base = median(y, 0, std::max<Index>(1, half_raw / 2));
    const double height = std::max(top - s.base, 0.0);
    s.edge50 = crossing_before(sm, s.peak, s.base + 0.5 * height);
    s.edge10 = crossing_before(sm, s.peak, s.base + 0.1 * height);
    s.edge90 = crossing_before(sm, s.peak, s.base + 0.9 * height);
    s.fwhm = std::max(1.0, crossing_after(sm, s.peak, s.base + 0.5 * height) - s.edge50);
    // The rise leaves the noise where the smoothed curve first stands 1 % of
    // the height, and three standard deviations, above the base.
    // Smoothing over about half the 10–50 % rise: wider would smear the edge back into the pre-rise.
    const Index width = std::max<Index>(3, 2 * static_cast<Index>((s.edge50 - s.edge10) / 4.0) + 1);
    const std::vector<double> wide = smoothed(y, width);
    const double noise = 3.0 * std::sqrt(std::max(s.base, 1.0) / static_cast<double>(width));
    const double threshold = s.base + std::max(0.01 * height, noise);
    s.rise = s.peak;
    while (s.rise > 0 && wide[static_cast<std::size_t>(s.rise)] > threshold) --s.rise;
    s.last_counted = n - 1;
    while (s.last_counted > 0 && y[static_cast<std::size_t>(s.last_counted)] <= 0.0) --s.last_counted;
    return s;
}

// A background window in record bins [from, to), its level and where it comes from.
struct Window {
    Index from = 0;
    Index to = 0;
    double level = 0.0;
    const char* origin = "";
};

// The longest run of blocks of [from, to) whose means agree with the median
// block mean within their noise: skips pre-pulses and reflections.
Window flattest_run(Counts y, Index from, Index to) {
    const Index blocks = std::clamp<Index>((to - from) / 8, 1, 16);
    const Index size = (to - from) / blocks;
    std::vector<double> means(static_cast<std::size_t>(blocks));
    for (Index k = 0; k < blocks; ++k) means[static_cast<std::size_t>(k)] = mean(y, from + k * size, from + (k + 1) * size);
    const double level = median(means, 0, blocks);
    const double tolerance = 3.0 * std::sqrt(std::max(level, 1.0 / static_cast<double>(size)) / static_cast<double>(size));
    Index best_first = 0, best_length = 0;
    for (Index k = 0; k < blocks;) {
        if (std::abs(means[static_cast<std::size_t>(k)] - level) > tolerance) {
            ++k;
            continue;
        }
        Index end = k;
        while (end < blocks && std::abs(means[static_cast<std::size_t>(end)] - level) <= tolerance) ++end;
        if (end - k > best_length) {
            best_first = k;
            best_length = end - k;
        }
        k = end;
    }
    if (best_length == 0) return {from, to, mean(y, from, to), "pre-rise"};
    const Index a = from + best_first * size;
    const Index b = best_first + best_length == blocks ? to : from + (best_first + best_length) * size;
    return {a, b, mean(y, a, b), "pre-rise"};
}

// True when the two halves of [from, to) agree within three standard deviations.
bool is_flat(Counts y, Index from, Index to) {
    const Index mid = from + (to - from) / 2;
    const double a = mean(y, from, mid);
    const double b = mean(y, mid, to);
    const double sd = std::sqrt((std::max(a, 0.5) / static_cast<double>(mid - from)) +
                                (std::max(b, 0.5) / static_cast<double>(to - mid)));
    return std::abs(a - b) <= 3.0 * sd;
}

// The background window of one curve, given where its rise starts and where
// the fit window will stop.
Window background_window(Counts y, Index rise, Index margin, Index peak, Index stop) {
    const Index pre_end = rise - margin;
    if (pre_end >= kMinBackgroundBins && sum(y, 0, pre_end) >= kMinBackgroundCounts) return flattest_run(y, 0, pre_end);
    const Index tail_bins = std::max<Index>(kMinBackgroundBins, (stop - peak) / 10);
    const Index tail_from = std::max(peak + 1, stop - tail_bins);
    if (stop - tail_from >= 4 && is_flat(y, tail_from, stop)) return {tail_from, stop, mean(y, tail_from, stop), "flat tail"};
    // A tail still falling (the next pulse's light, a cut record): the short pre-rise is better than none.
    if (rise >= 2) return {0, rise, mean(y, 0, rise), "short pre-rise"};
    return {tail_from, stop, mean(y, tail_from, stop), "tail (not flat)"};
}

// The stop bin (exclusive): before a trailing run of zeros, else where the
// excess over the tail's floor falls into the noise of blocks of bins.
std::pair<Index, std::string> record_stop(Counts y, const Shape& s) {
    const Index n = static_cast<Index>(y.size());
    if (s.last_counted + 1 < n) {
        return {s.last_counted + 1, format("the record's last counted bin is {}; the {} bins after it are empty",
                                          s.last_counted, n - 1 - s.last_counted)};
    }
    const Index block = std::max<Index>(16, n / 256);
    const double floor = mean(y, n - std::max<Index>(block, n / 10), n);  // a median of sparse counts is 0
    const double noise = 2.0 * std::sqrt(std::max(floor, 0.5) / static_cast<double>(block));
    for (Index from = s.peak; from + block <= n; from += block) {
        if (mean(y, from, from + block) - floor < noise) {
            const Index stop = std::min(n, from + block);
            return {stop, format("from bin {} the decay stands less than {:.3g} counts/bin above its floor of {:.3g} "
                                 "counts/bin (two standard deviations of a {}-bin mean)",
                                 from, noise, floor, block)};
        }
    }
    return {n, "the decay stays above its floor to the end of the record"};
}

// Why the likelihood fit, in the numbers of the truth study (README) at the
// study's count level nearest the record's peak: the largest lifetime error
// over its records, likelihood fit against the least-squares fits, all with
// the L-curve rule.
std::string method_reason(double peak) {
    struct Level {
        double peak;
        const char* text;
    };
    static constexpr Level levels[] = {
        {300, "no fit comes near the goals at 300, but the likelihood fit errs least (median 1.5 %, against "
              "3.1–4.4 %)"},
        {1000, "at 1 000 the likelihood fit's lifetimes err at most 2.1 %, the least-squares fits' 13.8–23.2 %"},
        {10000, "at 10 000 the likelihood fit's lifetimes err at most 3.0 %, the least-squares fits' 17.4–21.0 %"},
        {100000, "at 100 000 the likelihood fit's lifetimes err at most 1.7 %, the least-squares fits' 13.1–24.4 %"},
    };
    const Level* nearest = &levels[0];
    for (const Level& level : levels)
        if (std::abs(std::log(std::max(peak, 1.0) / level.peak)) < std::abs(std::log(std::max(peak, 1.0) / nearest->peak)))
            nearest = &level;
    return format("{:.0f} counts at the peak; on simulated records of known truth {}", peak, nearest->text);
}

}  // namespace

SettingsSuggestion suggest_settings(const FitConfig& base, const histogram_file_io::LoadedCurve& decay,
                                    const histogram_file_io::LoadedCurve* irf) {
    const Counts y(decay.counts);
    const Index n = static_cast<Index>(y.size());
    if (n < 8 || !(sum(y, 0, n) > 0.0)) throw InvalidValueError("The decay holds no counts to suggest settings from.");
    SettingsSuggestion out{base, {}, {}, std::nullopt};
    FitConfig& c = out.config;
    const auto choose = [&](std::string field, std::string value, std::string reason) {
        out.choices.push_back({std::move(field), std::move(value), std::move(reason)});
    };
    c.dt = decay.bin_width_ns.value_or(base.dt);
    choose("dt", format("{}", c.dt), decay.bin_width_ns ? "the decay's bin width" : "the file states no bin width");

    const Shape d = shape_of(y);
    std::optional<Shape> g;
    if (irf != nullptr && irf->counts.size() >= 8) g = shape_of(Counts(irf->counts));
    // The IRF's width: measured, or the Gaussian's from the decay's 10–90 % rise.
    const double sigma_bins = std::max(0.5, (d.edge90 - d.edge10) / kRiseSigmas);
    const double fwhm = g ? g->fwhm : kFwhmPerSigma * sigma_bins;
    const Index margin = std::max<Index>(10, static_cast<Index>(std::ceil(3.0 * fwhm)));

    // Stop.
    auto [stop, stop_reason] = record_stop(y, d);
    // The IRF's own empty end caps the window too: no counts there means no instrument there.
    if (g && irf->counts.size() == decay.counts.size() && g->last_counted + 1 < stop && g->last_counted + 1 < n &&
        g->last_counted > d.peak) {
        stop = g->last_counted + 1;
        stop_reason = format("the IRF's last counted bin is {}", g->last_counted);
    }
    stop = std::max(stop, std::min(n, d.peak + 2));
    c.maxtime = static_cast<double>(stop) * c.dt;
    while (stop_bin(c.maxtime, c.dt).value_or(stop) < stop) c.maxtime = std::nextafter(c.maxtime, HUGE_VAL);
    choose("maxtime", format("{:.6g}", c.maxtime), format("stop at bin {}: {}", stop, stop_reason));

    // Backgrounds, then the window start that holds them and the rise.
    const Window bg = background_window(y, d.rise, margin, d.peak, stop);
    Window irf_bg = bg;
    if (g) irf_bg = background_window(Counts(irf->counts), g->rise, margin, g->peak, std::min<Index>(stop, static_cast<Index>(irf->counts.size())));
    const Index rise = g ? std::min(d.rise, g->rise) : d.rise;
    Index start = std::max<Index>(0, rise - margin);
    start = std::min({start, bg.from, irf_bg.from});
    c.start_data = start;
    choose("start_data", format("{}", start),
           format("{} bins before the rise at bin {} (the larger of 10 bins and 3 IRF FWHM of {:.3g} bins), "
                  "and no later than the background windows",
                  margin, rise, fwhm));
    c.back = true;
    c.background_start_bin = bg.from - start;
    c.background_stop_bin = bg.to - start;
    choose("background_start_bin", format("{}", c.background_start_bin),
           format("decay background from the {} (record bins {}–{}), {:.4g} counts/bin", bg.origin, bg.from, bg.to - 1,
                  bg.level));
    choose("background_stop_bin", format("{}", c.background_stop_bin), "end of that window, exclusive");
    c.irf_background_start_bin = irf_bg.from - start;
    c.irf_background_stop_bin = irf_bg.to - start;
    if (g) {
        choose("irf_background_start_bin", format("{}", c.irf_background_start_bin),
               format("IRF background from the {} (record bins {}–{}), {:.4g} counts/bin", irf_bg.origin, irf_bg.from,
                      irf_bg.to - 1, irf_bg.level));
        choose("irf_background_stop_bin", format("{}", c.irf_background_stop_bin), "end of that window, exclusive");
    }
    // Two background estimates of the decay that disagree point at a pre-pulse or light from the previous pulse.
    if (std::string(bg.origin) == "pre-rise") {
        const Index tail_from = std::max(d.peak + 1, stop - std::max<Index>(kMinBackgroundBins, (stop - d.peak) / 10));
        if (stop - tail_from >= 4 && is_flat(y, tail_from, stop)) {
            const double tail = mean(y, tail_from, stop);
            const double sd = std::sqrt(std::max(bg.level, 0.5) / static_cast<double>(bg.to - bg.from) +
                                        std::max(tail, 0.5) / static_cast<double>(stop - tail_from));
            if (std::abs(tail - bg.level) > 3.0 * sd) {
                out.notes.push_back(format("the decay's pre-rise level ({:.4g} counts/bin) and its flat tail ({:.4g} "
                                           "counts/bin) disagree by more than three standard deviations",
                                           bg.level, tail));
            }
        }
    }

    // The excitation period: on when the file knows it and the decay does not
    // return to a flat level within the period (its background is not a flat
    // tail) but is still falling at the window's end, so the tails of earlier
    // pulses reach into the record (and into its pre-rise background).
    if (decay.excitation_period_ns && *decay.excitation_period_ns > 0.0 && std::string(bg.origin) != "flat tail") {
        const double period = *decay.excitation_period_ns;
        const Index tail_from = std::max(d.peak + 1, stop - std::max<Index>(kMinBackgroundBins, (stop - d.peak) / 5));
        const Index tail_mid = tail_from + (stop - tail_from) / 2;
        const double early = mean(y, tail_from, tail_mid), late = mean(y, tail_mid, stop);
        // What the falling tail still holds when the next pulse arrives: a weak slow
        // component that has died out long before then (C153's tail at 2 MHz) needs
        // no period in the model.
        const auto carried = [&] {
            const double tau_bins = 0.5 * static_cast<double>(stop - tail_from) / fixed_math::log(early / late);
            const double to_next = period / c.dt - (0.5 * static_cast<double>(tail_mid + stop) - d.edge50);
            return fixed_math::exp(-std::max(to_next, 0.0) / tau_bins);
        };
        if (stop - tail_from >= 8 && !is_flat(y, tail_from, stop) && early > late && late > 0.0 &&
            carried() >= kCarriedToNextPulse) {
            const std::string reason = format(
                "the file's sync period; the decay still falls from {:.4g} to {:.4g} counts/bin over record bins "
                "{}–{}, and at that pace {:.3g} % of its end level reaches the next pulse, so the tails of earlier "
                "pulses reach into the record",
                early, late, tail_from, stop - 1, 100.0 * carried());
            // The model needs a window no longer than the period.
            auto period_bins = static_cast<Index>(std::floor(period / c.dt));
            while (period_bins > 0 && static_cast<double>(period_bins) * c.dt > period) --period_bins;
            const Index capped = std::min(stop, start + period_bins);
            if (std::max(bg.to, irf_bg.to) > capped) {
                out.notes.push_back(format("the decay still falls at the end of the record, but its background window "
                                           "lies beyond one excitation period ({:.6g} ns) from the window start, so "
                                           "the period is left off",
                                           period));
            } else if (stop - start > period_bins) {
                stop = start + period_bins;
                const double uncut = c.maxtime;
                c.maxtime = static_cast<double>(stop) * c.dt;
                while (stop_bin(c.maxtime, c.dt).value_or(stop) < stop) c.maxtime = std::nextafter(c.maxtime, HUGE_VAL);
                for (SuggestedSetting& choice : out.choices) {
                    if (choice.field != "maxtime") continue;
                    out.stop_without_period = SettingsSuggestion::Stop{uncut, choice};
                    choice.value = format("{:.6g}", c.maxtime);
                    choice.reason = format("stop at bin {}: the window may span at most one excitation period", stop);
                }
            }
            if (std::max(bg.to, irf_bg.to) <= capped) {
                c.excitation_period_ns = period;
                choose("excitation_period_ns", format("{:.6g}", period), reason);
                // Summed over earlier pulses, a lifetime of many periods is a nearly
                // flat floor: the fit cannot tell it from the background, and the
                // grid's far end would soak up photons in proportion to its τ.
                const double k_min = 1.0 / (kLongestPeriods * period);
                if (c.k_min < k_min) {
                    c.k_min = k_min;
                    choose("k_min", format("{:.6g}", k_min),
                           format("the grid ends at {:.6g} ns, {} excitation periods: a longer lifetime sums over "
                                  "earlier pulses into a nearly flat floor that the background already holds",
                                  1.0 / k_min, kLongestPeriods));
                }
            }
        }
    }

    // Offset.
    c.auto_offset = true;
    const double reach = 2.0 * fwhm + 2.0;
    if (g) {
        c.use_gaussian_irf = false;
        c.offset_irf = static_cast<double>(g->peak) - d.edge50;
        choose("offset_irf", format("{:.3f}", c.offset_irf),
               format("the IRF peak (bin {}) against the decay's half-height rise (bin {:.2f}); searched", g->peak,
                      d.edge50));
    } else {
        c.use_gaussian_irf = true;
        c.offset_irf = d.edge50 - static_cast<double>(start);
        c.irf_sigma_ns = sigma_bins * c.dt;
        choose("use_gaussian_irf", "true", "no IRF was given");
        choose("irf_sigma_ns", format("{:.4g}", c.irf_sigma_ns),
               format("σ from the decay's 10–90 % rise over {:.3g} bins", d.edge90 - d.edge10));
        choose("offset_irf", format("{:.3f}", c.offset_irf),
               format("the Gaussian's centre at the decay's half-height rise (record bin {:.2f}); searched", d.edge50));
    }
    c.offset_search_min = c.offset_irf - reach;
    c.offset_search_max = c.offset_irf + reach;
    choose("auto_offset", "true", format("searched within ± {:.3g} bins (2 FWHM + 2 bins)", reach));
    choose("offset_search_min", format("{:.3f}", c.offset_search_min), "the search's lower end");
    choose("offset_search_max", format("{:.3f}", c.offset_search_max), "the search's upper end");

    c.include_rise_time = false;
    c.auto_rise = false;
    choose("include_rise_time", "false",
           "a rise time trades places with a short decay component; switch it on only for a known rise");

    const double peak = y[d.peak] - bg.level;
    c.fit_method = "poisson_mle";
    choose("fit_method", "poisson_mle", method_reason(peak));
    c.lambda_rule = "lcurve";
    choose("lambda_rule", "lcurve",
           "the discrepancy rule needs a model that fits within the noise, and at the rise of a real record it "
           "rarely does: it then falls back to the smallest λ and splits populations");
    return out;
}

std::vector<std::string> apply_suggestion(FitConfig& config, const SettingsSuggestion& suggestion,
                                          const std::set<std::string>& kept) {
    std::vector<std::string> lines;
    for (const SuggestedSetting& choice : suggestion.choices) {
        if (kept.contains(choice.field)) {
            lines.push_back(format("Kept {} as given", choice.field));
            continue;
        }
        // The grid's end follows the period only when the period goes into the model.
        if (choice.field == "k_min" && kept.contains("excitation_period_ns") && config.excitation_period_ns == 0.0)
            continue;
        if (choice.field == "maxtime" && kept.contains("excitation_period_ns") && suggestion.stop_without_period) {
            const SuggestedSetting& uncut = suggestion.stop_without_period->choice;
            config.maxtime = suggestion.stop_without_period->maxtime;
            lines.push_back(format("Suggested {} = {}: {}", uncut.field, uncut.value, uncut.reason));
            continue;
        }
        for (const ConfigField& field : CONFIG_FIELDS) {
            if (field.name != choice.field) continue;
            std::visit([&](auto member) { config.*member = suggestion.config.*member; }, field.member);
        }
        lines.push_back(format("Suggested {} = {}: {}", choice.field, choice.value, choice.reason));
    }
    // Fields set along with a choice (back, auto_rise) follow it unless given.
    if (!kept.contains("back")) config.back = suggestion.config.back;
    if (!kept.contains("auto_rise") && !kept.contains("include_rise_time")) config.auto_rise = suggestion.config.auto_rise;
    for (const std::string& note : suggestion.notes) lines.push_back("Note: " + note);
    return lines;
}

std::set<std::string> chosen_method_fields(const FitConfig& config) {
    const FitConfig defaults;
    std::set<std::string> chosen;
    if (config.fit_method != defaults.fit_method) chosen.insert("fit_method");
    if (config.lambda_rule != defaults.lambda_rule) chosen.insert("lambda_rule");
    return chosen;
}

}  // namespace velorin::backend
