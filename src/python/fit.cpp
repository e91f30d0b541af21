// SPDX-License-Identifier: MIT
// velorin.fit, velorin.Result, velorin.bootstrap and the archive reader's
// member mapping. A fit runs with the GIL released; its progress callback
// takes the GIL back only to poll Python's signal handlers (Ctrl+C) and call
// the user's progress function, and a Python exception raised there cancels
// the fit through the core's token and is raised once the fit has stopped.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <variant>

#include <pybind11/stl.h>

#include "common/errors.h"
#include "common/format.h"
#include "core/rate_grid.h"
#include "core/run_control.h"
#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/decay_settings.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/fit_summary.h"
#include "laplace_fit_backend/result_archive.h"
#include "laplace_fit_backend/settings_suggestion.h"
#include "python/bindings.h"

namespace velorin::python {

namespace {

namespace fs = std::filesystem;
using backend::CountView;
using backend::FitResult;

// ---------------------------------------------------------------- inputs ---

// A count vector handed in as an array: a private C-contiguous copy in its own
// element type (so the backend's checks run in that type and no other Python
// thread can change it while the fit runs without the GIL).
struct ArrayCounts {
    // The private copy that owns the counts. The view below points into its buffer, so it must
    // stay alive as long as the view.
    py::array owned;
    CountView view;
};

// Wraps the array's buffer as a span of T. The caller has already matched the dtype's kind and
// item size to T, and the array is C-contiguous, so owned.size() consecutive elements of T start
// at data().
template <typename T>
ArrayCounts typed_counts(py::array owned) {
    const auto* data = static_cast<const T*>(owned.data());
    return ArrayCounts{owned, CountView(std::span<const T>(data, static_cast<std::size_t>(owned.size())))};
}

// Calls numpy.array with copy=True and order="C", which gives a fresh contiguous array whether
// values is a list, a strided view or an array another thread may change. A scalar becomes a 0-d
// array and is refused by the dimension check, as is a 2-D array. The dtype is then dispatched by
// kind and item size, so the backend reads the counts in their own element type.
ArrayCounts array_counts(py::handle values, std::string_view name) {
    py::array owned = py::module_::import("numpy").attr("array")(values, py::arg("copy") = true,
                                                                 py::arg("order") = "C");
    if (owned.ndim() != 1) throw py::value_error(format("{} must be a non-empty one-dimensional array", name));
    // Counts written on another machine may come in its byte order.
    if (!owned.dtype().attr("isnative").cast<bool>())
        owned = owned.attr("astype")(owned.dtype().attr("newbyteorder")("="));
    const py::dtype dtype = owned.dtype();
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    // Example: a Python list of integers becomes numpy's default integer dtype and lands in one of
    // the signed branches. float16 (kind 'f', size 2), bool, complex, string and object dtypes
    // match no branch and reach the TypeError below.
    if (kind == 'f' && size == 8) return typed_counts<double>(owned);
    if (kind == 'f' && size == 4) return typed_counts<float>(owned);
    if (kind == 'i' && size == 8) return typed_counts<std::int64_t>(owned);
    if (kind == 'i' && size == 4) return typed_counts<std::int32_t>(owned);
    if (kind == 'i' && size == 2) return typed_counts<std::int16_t>(owned);
    if (kind == 'i' && size == 1) return typed_counts<std::int8_t>(owned);
    if (kind == 'u' && size == 8) return typed_counts<std::uint64_t>(owned);
    if (kind == 'u' && size == 4) return typed_counts<std::uint32_t>(owned);
    if (kind == 'u' && size == 2) return typed_counts<std::uint16_t>(owned);
    if (kind == 'u' && size == 1) return typed_counts<std::uint8_t>(owned);
    throw py::type_error(format("{} must hold real numbers (a signed or unsigned integer, float32 or float64 "
                                "dtype), got dtype {}",
                                name, dtype.attr("name").cast<std::string>()));
}

// One input of a fit: a Curve as loaded, or an array with the caller's bin width.
struct FitInput {
    // For a Curve this is the loaded record, or a copy that carries the caller's bin width. For an
    // array it is a record built from the values as doubles, so the source path and adoption read
    // it the same way.
    std::shared_ptr<const LoadedCurve> record;  // what adoption and the source path read
    std::optional<ArrayCounts> array;           // set for array inputs: the counts the fit takes
    // An array input hands the backend the typed view of its private copy, so checks run in the
    // original element type. A Curve hands over the record's own counts.
    CountView counts() const { return array ? array->view : CountView(record->counts); }
};

// For a Curve, the shared record is reused unchanged when no bin_width_ns was passed or when the
// file already gives a bin width; a file's own bin width therefore wins over the argument. A
// record is copied only to fill a missing bin width, so the Curve that other fits share is never
// modified.
FitInput fit_input(py::handle value, std::optional<double> bin_width_ns, std::string_view name) {
    if (py::isinstance<Curve>(value)) {
        const Curve& curve = value.cast<const Curve&>();
        if (!bin_width_ns || curve.record->bin_width_ns) return FitInput{curve.record, std::nullopt};
        // A marker export without a bin width takes the caller's.
        auto record = std::make_shared<LoadedCurve>(*curve.record);
        record->bin_width_ns = bin_width_ns;
        return FitInput{std::move(record), std::nullopt};
    }
    // An array becomes a new record whose counts are the view's values as doubles, with "numpy
    // array" as path and source format and the caller's bin width. That bin width may be absent
    // for an array IRF, because prepare_call requires it only for an array decay.
    ArrayCounts counts = array_counts(value, name);
    auto record = std::make_shared<LoadedCurve>();
    record->path = "numpy array";
    record->counts.resize(counts.view.size());
    for (std::size_t i = 0; i < counts.view.size(); ++i) record->counts[i] = counts.view.value(i);
    record->bin_width_ns = bin_width_ns;
    record->source_format = "numpy array";
    return FitInput{std::move(record), std::move(counts)};
}

// ------------------------------------------------------- run control ---

// Progress, Ctrl+C and the log of one call into the backend. The callbacks
// run on the thread that runs the core; each takes the GIL only for its own
// Python work.
class PythonRun {
public:
    // One PythonRun serves one backend call. Its cancellation token is never cleared, so after the
    // first Python exception the run stays cancelled.
    PythonRun(py::object progress, py::object log) : progress_(std::move(progress)), log_(std::move(log)) {}

    // The callbacks capture this, so the PythonRun must outlive the backend call. Both callbacks
    // go through call_python. Log lines are recorded even after cancellation; only the calls into
    // Python stop.
    core::RunControl control() {
        core::RunControl c;
        c.cancel = &token_;
        c.progress = [this](const core::Progress& p) {
            call_python([&] {
                if (!progress_.is_none()) progress_(std::string(p.stage), p.step, p.total);
            });
        };
        c.log = [this](std::string_view line) {
            {
                // The GIL is not held in this callback, so the mutex alone serializes appends to
                // lines_ if the core logs from more than one thread.
                const std::lock_guard lock(log_mutex_);
                lines_.emplace_back(line);
            }
            call_python([&] {
                if (!log_.is_none()) log_(std::string(line));
            });
        };
        return c;
    }

    // After the call, with the GIL held: raises the Python exception that
    // stopped it, if one did (a CancelledError of the core is its echo).
    void raise_pending() {
        if (pending_) {
            // The exception is moved out and the optional reset before throwing, so it is raised
            // once and a second raise_pending does nothing.
            py::error_already_set error = std::move(*pending_);
            pending_.reset();
            throw error;
        }
    }

    // Runs `work` (a call into the backend) without the GIL, then raises what
    // stopped it: the pending Python exception first, else the backend's error
    // as its Python exception; also a Ctrl+C after the last cancellation point.
    template <typename Work>
    void call(Work&& work) {
        // The GIL is released only inside the try block. The release object is destroyed during
        // unwinding before any handler runs, so the handlers hold the GIL again and can raise
        // Python exceptions.
        try {
            py::gil_scoped_release unlocked;
            work();
        } catch (const CancelledError&) {
            raise_pending();
            throw;
        } catch (...) {
            // For any other backend error, a pending Python exception still takes precedence.
            // Otherwise raise_translated maps the error with loading=false, so an
            // InvalidValueError becomes ValueError.
            raise_pending();
            raise_translated(false);
        }
        // After a normal return, an exception may still be pending, for example from a Ctrl+C
        // noticed in a progress call after the core's last cancellation check. It is raised
        // instead of returning the result.
        raise_pending();
    }

    // Every line the core logged during the call, in order, including lines logged after
    // cancellation.
    const std::vector<std::string>& lines() const { return lines_; }

private:
    // Runs Python's handlers of signals that arrived (SIGINT: KeyboardInterrupt;
    // effective on the main thread only), then `work`. The first exception
    // either raises is kept for raise_pending and cancels the run.
    template <typename Work>
    void call_python(const Work& work) {
        // Once cancellation is requested, no further Python code runs and the GIL is not even
        // taken. The user's callbacks are therefore not called again after one has failed.
        if (token_.requested()) return;
        py::gil_scoped_acquire gil;
        try {
            // PyErr_CheckSignals runs any pending signal handler. A SIGINT becomes a
            // KeyboardInterrupt set as the current Python error and is captured as
            // error_already_set, exactly like an exception from the user's callback.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            work();
        } catch (py::error_already_set& e) {
            // The exception is stored under the GIL before cancellation is requested, so it is in
            // place by the time the core reaches its next cancellation point and throws
            // CancelledError.
            pending_.emplace(std::move(e));
            token_.request();
        }
    }

    py::object progress_;
    py::object log_;
    core::CancellationToken token_;
    std::optional<py::error_already_set> pending_;
    std::mutex log_mutex_;
    std::vector<std::string> lines_;
};

// Each line gets its own "\n", so the text ends with a newline, or is empty when there are no
// lines.
std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The core's warnings are log lines of the form "  [... warning] ...".
std::vector<std::string> warning_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        const auto start = line.find_first_not_of(' ');
        if (start != std::string::npos && line[start] == '[' && line.find("warning]") != std::string::npos)
            out.push_back(line.substr(start));
    }
    return out;
}

// The population analysis is computed once here from the shared FitResult. Result's properties
// read this stored analysis and do not recompute it.
Result make_result(FitResult fit, std::vector<std::string> warnings, std::string log) {
    Result r;
    r.fit = std::make_shared<const FitResult>(std::move(fit));
    r.analysis = backend::analyse_populations(*r.fit);
    r.warnings = std::move(warnings);
    r.log = std::move(log);
    return r;
}

// ------------------------------------------------------------------ fit ---

// A call's decay and IRF as the backend takes them, and the settings with the
// decay's own adopted as velorin-cli fit adopts them (the given fields stay).
struct PreparedCall {
    FitInput decay;
    std::optional<FitInput> irf;
    backend::FitConfig config;
    // Returns null without an IRF; suggest_settings takes null as a request to fit a Gaussian IRF.
    const LoadedCurve* irf_record() const { return irf ? irf->record.get() : nullptr; }
};

// An array decay carries no bin width, so bin_width_ns is required for it. A Curve decay may come
// without one. Any IRF is read with the same bin_width_ns.
PreparedCall prepare_call(py::handle decay, py::handle irf, const Settings& s, std::optional<double> bin_width_ns,
                          std::string_view caller) {
    if (!py::isinstance<Curve>(decay) && !bin_width_ns)
        throw py::type_error(format("{}: bin_width_ns= (ns per bin) is required when the decay is an array", caller));
    // call.config starts as a copy of the user's config, so s is left unchanged.
    PreparedCall call{fit_input(decay, bin_width_ns, "decay_counts"), std::nullopt, s.config};
    if (!irf.is_none()) call.irf = fit_input(irf, bin_width_ns, "irf_counts");
    // Each flag tells adopt_decay_settings that the user gave that field, so the decay's value is
    // not adopted over it. For example, with "dt" in given, an explicit dt survives a file that
    // states a different bin width.
    backend::adopt_decay_settings(call.config, *call.decay.record,
                                  {.dt = s.given.contains("dt"),
                                   .maxtime = s.given.contains("maxtime"),
                                   .start_data = s.given.contains("start_data"),
                                   .excitation_period_ns = s.given.contains("excitation_period_ns")});
    return call;
}

// The settings suggested for a decay and IRF on top of `settings`: the fields
// the user gave stay, and every chosen field counts as given afterwards, so a
// later fit with these settings takes them as they are.
py::dict suggest_settings(py::object decay, py::object irf, std::optional<Settings> settings,
                          std::optional<double> bin_width_ns) {
    // The Settings arrive as a copy, so the caller's object is not changed; the returned dict
    // holds the new Settings.
    Settings s = settings.value_or(Settings{});
    PreparedCall call = prepare_call(decay, irf, s, bin_width_ns, "suggest_settings");
    backend::FitConfig& config = call.config;
    py::list choices;
    py::list notes;
    try {
        const backend::SettingsSuggestion suggestion =
            backend::suggest_settings(config, *call.decay.record, call.irf_record());
        // The log lines returned by apply_suggestion are dropped here; the choices list built
        // below carries the same fields, values and reasons.
        backend::apply_suggestion(config, suggestion, s.given);
        for (const backend::SuggestedSetting& choice : suggestion.choices) {
            // kept is read before the field is added to given, so it reflects only the user's own
            // fields. A chosen field the user had given reports True and keeps its value; any
            // other chosen field reports False and is then marked as given.
            const bool kept = s.given.contains(choice.field);
            choices.append(py::dict(py::arg("field") = choice.field, py::arg("value") = choice.value,
                                    py::arg("reason") = choice.reason, py::arg("kept") = kept));
            s.given.insert(choice.field);
        }
        for (const std::string& note : suggestion.notes) notes.append(note);
    } catch (...) {
        raise_translated(false);
    }
    // dt, maxtime and start_data count as given even when the suggestion did not choose them. The
    // config already holds the adopted values, and prepare_call in a later fit then leaves them as
    // they are.
    for (const char* field : {"dt", "maxtime", "start_data"}) s.given.insert(field);
    s.config = config;
    return py::dict(py::arg("settings") = s, py::arg("choices") = choices, py::arg("notes") = notes);
}

Result fit(py::object decay, py::object irf, std::optional<Settings> settings, std::optional<double> bin_width_ns,
           py::object progress, py::object log, bool auto_settings, py::kwargs overrides) {
    // Overrides are set on this copy before prepare_call, so they take part in adoption and in the
    // suggestion like fields of settings. For example, fit(curve, M=200) changes M only for this
    // call.
    Settings s = settings.value_or(Settings{});
    for (const auto& [name, value] : overrides) set_field(s, name.cast<std::string>(), value, "fit");
    PreparedCall call = prepare_call(decay, irf, s, bin_width_ns, "fit");
    const FitInput& decay_input = call.decay;
    const std::optional<FitInput>& irf_input = call.irf;
    backend::FitConfig& config = call.config;
    std::string suggestion_log;
    // The suggestion runs on the config after adoption. Its "Suggested", "Kept" and "Note" lines
    // are placed before the core's log in Result.log.
    if (auto_settings) {
        try {
            const backend::SettingsSuggestion suggestion =
                backend::suggest_settings(config, *decay_input.record, call.irf_record());
            for (const std::string& line : backend::apply_suggestion(config, suggestion, s.given))
                suggestion_log += line + '\n';
        } catch (...) {
            raise_translated(false);
        }
    }
    // Warnings are ordered as the decay reader's, then the IRF reader's, then the core's.
    std::vector<std::string> warnings = decay_input.record->warnings;
    if (irf_input) warnings.insert(warnings.end(), irf_input->record->warnings.begin(), irf_input->record->warnings.end());

    // An array carries no file: an array IRF is recorded without a path (the
    // summary's IRF row then reads "experimental array").
    const bool irf_from_file = irf_input && !irf_input->array;
    // The user's callbacks move into the PythonRun, which lives in this frame and so outlives
    // run.call.
    PythonRun run(std::move(progress), std::move(log));
    std::optional<FitResult> result;
    // run.call either returns after run_fit has set result or throws, so *result is dereferenced
    // only after a successful run.
    run.call([&] {
        // The lambda captures by reference. The array counts it reads are the private copies made
        // in fit_input, which no other Python thread holds while the GIL is released.
        result = backend::run_fit(
            decay_input.counts(), irf_input ? std::optional<CountView>(irf_input->counts()) : std::nullopt, config,
            decay_input.record->path, irf_from_file ? std::optional<fs::path>(irf_input->record->path) : std::nullopt,
            decay_input.record->curve_index,
            irf_from_file ? std::optional<std::int64_t>(irf_input->record->curve_index) : std::nullopt,
            run.control());
    });
    // The core's warnings are extracted from the full log after the run ends. Result.log joins the
    // suggestion lines and then the core's lines.
    std::vector<std::string> core_warnings = warning_lines(run.lines());
    warnings.insert(warnings.end(), core_warnings.begin(), core_warnings.end());
    return make_result(std::move(*result), std::move(warnings), suggestion_log + joined_lines(run.lines()));
}

// ----------------------------------------------------------- populations ---

struct PopulationRecord {
    // A population paired with its bootstrap intervals, which are empty for a plain fit.
    backend::Population population;
    std::optional<backend::PopulationIntervals> intervals;
};

py::tuple interval_tuple(const backend::Interval& i) { return py::make_tuple(i.low, i.high); }

// Returns None without intervals. Otherwise it returns four (low, high) tuples; "lifetime_ns" uses
// the geometric-mean interval to match the lifetime_ns property.
py::object intervals_dict(const PopulationRecord& p) {
    if (!p.intervals) return py::none();
    py::dict d;
    d["lifetime_ns"] = interval_tuple(p.intervals->tau_geometric_ns);
    d["tau_mean_ns"] = interval_tuple(p.intervals->tau_mean_ns);
    d["fwhm_ns"] = interval_tuple(p.intervals->fwhm_ns);
    d["photon_fraction"] = interval_tuple(p.intervals->photon_fraction);
    return d;
}

py::list population_list(const backend::PopulationAnalysis& analysis, const backend::BootstrapResult* bootstrap) {
    py::list out;
    // Intervals are attached by index only when the bootstrap holds exactly one entry per
    // population. For example, with three populations and two bootstrap entries, all three come
    // out without intervals rather than paired wrongly.
    const bool with_intervals = bootstrap != nullptr && bootstrap->populations.size() == analysis.populations.size();
    for (std::size_t k = 0; k < analysis.populations.size(); ++k) {
        PopulationRecord record{analysis.populations[k], std::nullopt};
        if (with_intervals) record.intervals = bootstrap->populations[k];
        // py::cast copies the record into a new Python Population object.
        out.append(py::cast(record));
    }
    return out;
}

// Four mean lifetimes in ns, over the whole grid and without the end-of-grid populations.
py::dict averages_dict(const backend::LifetimeAverages& a) {
    py::dict d;
    d["intensity_mean_ns"] = a.intensity_mean_ns;
    d["amplitude_mean_ns"] = a.amplitude_mean_ns;
    d["intensity_mean_interior_ns"] = a.intensity_mean_interior_ns;
    d["amplitude_mean_interior_ns"] = a.amplitude_mean_interior_ns;
    return d;
}

// ------------------------------------------------------------- bootstrap ---

struct Bootstrap {
    backend::BootstrapResult result;
    backend::PopulationAnalysis analysis;  // of the base fit
    std::string log;
};

// samples, seed and threads are passed to the backend unchanged; the Python docstring sets the
// defaults of 100 samples and seed 0.
Bootstrap bootstrap(const Result& base, std::int64_t samples, std::uint64_t seed, std::int64_t threads,
                    py::object progress, py::object log) {
    backend::BootstrapSettings settings;
    settings.samples = samples;
    settings.seed = seed;
    settings.threads = threads;
    PythonRun run(std::move(progress), std::move(log));
    std::optional<backend::BootstrapResult> result;
    // This local copy of the shared pointer keeps the FitResult alive while the GIL is released,
    // even if Python drops base in the meantime.
    const std::shared_ptr<const FitResult> fit = base.fit;  // kept alive by this frame, not by the GIL
    run.call([&] { result = backend::run_bootstrap(*fit, settings, run.control()); });
    // The base fit's population analysis is copied into the Bootstrap, so its populations pair
    // with the bootstrap's intervals by index.
    return Bootstrap{std::move(*result), base.analysis, joined_lines(run.lines())};
}

// ------------------------------------------------------- archive reading ---

// The inverse of the archive writer's member list (result_archive.cpp): each
// member of a loaded NPZ back into its FitResult field, so that saving the
// result again writes the same bytes.
class Members {
public:
    // Wraps the NPZ's member mapping; source names the archive in error messages.
    Members(py::dict members, std::string source) : members_(std::move(members)), source_(std::move(source)) {}

    // A missing member sets velorin.FormatError as the current Python error and throws
    // error_already_set. The caller therefore sees an archive-format error naming the source and
    // the key, not a KeyError.
    py::object get(const char* key) const {
        if (!members_.contains(key)) {
            const std::string message =
                format("{}: not a Velorin result archive: the member '{}' is missing", source_, key);
            PyErr_SetString(format_error().ptr(), message.c_str());
            throw py::error_already_set();
        }
        return members_[key];
    }
    bool has(const char* key) const { return members_.contains(key); }
    // item() turns the 0-d member into a Python str. Encoding it with surrogateescape maps each
    // escaped code point back to its single byte, so the std::string holds exactly the bytes the
    // writer had.
    std::string text(const char* key) const {
        // The writer stores bytes that are not UTF-8 as U+DC80..U+DCFF, which is
        // Python's surrogateescape.
        return get(key).attr("item")().attr("encode")("utf-8", "surrogateescape").cast<std::string>();
    }
    // item() unwraps a 0-d or one-element member into a Python scalar before the cast; a member
    // with more elements fails there.
    double real(const char* key) const { return get(key).attr("item")().cast<double>(); }
    std::int64_t integer(const char* key) const { return get(key).attr("item")().cast<std::int64_t>(); }
    bool boolean(const char* key) const { return get(key).attr("item")().cast<bool>(); }
    // forcecast converts any numeric dtype to double and c_style makes the array contiguous, so
    // size() consecutive values are copied. ensure returns a null array with the Python error set
    // on failure, and that error is rethrown.
    std::vector<double> vector(const char* key) const {
        const auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(get(key));
        if (!values) throw py::error_already_set();
        return std::vector<double>(values.data(), values.data() + values.size());
    }
    // The member stores pairs flattened as x0, y0, x1, y1 and so on, and they are rebuilt two at a
    // time. [1, 0.5, 2, 0.3] gives (1, 0.5) and (2, 0.3); an odd trailing value is not read.
    std::vector<backend::SearchEvaluation> pairs(const char* key) const {
        const std::vector<double> flat = vector(key);
        std::vector<backend::SearchEvaluation> out;
        for (std::size_t k = 0; k + 1 < flat.size(); k += 2) out.emplace_back(flat[k], flat[k + 1]);
        return out;
    }

private:
    py::dict members_;
    std::string source_;
};

// Reads back every member the writer stores and raises FormatError at the first missing one.
// Members listed as belonging to later archives are read only when present.
Result result_from_members(py::dict members, const std::string& source) {
    const Members m(std::move(members), source);
    FitResult r;
    r.fit_method = m.text("fit_method");
    r.data_path = m.text("data_path");
    // Absent optional values are stored as sentinels, and each reads back as an empty optional: an
    // empty string for irf_path and irf_name, an empty array for irf_raw, NaN for tau_rise_used
    // and a negative irf_curve_index.
    if (const std::string irf_path = m.text("irf_path"); !irf_path.empty()) r.irf_path = irf_path;
    r.data_name = m.text("data_name");
    if (const std::string irf_name = m.text("irf_name"); !irf_name.empty()) r.irf_name = irf_name;
    r.stop_data = m.integer("stop_data");
    r.time_ns = m.vector("t");
    r.irf_time_ns = m.vector("irf_time_ns");
    r.decay_raw = m.vector("data_raw");
    if (std::vector<double> irf = m.vector("irf_raw"); !irf.empty()) r.irf_raw = std::move(irf);
    r.raw_counts = m.vector("raw_counts_cropped");
    r.data_counts = m.vector("data_counts");
    r.fit_counts = m.vector("fit_counts");
    r.fit_raw_mean = m.vector("fit_raw_mean");
    r.processed_irf = m.vector("processed_irf");
    r.active_irf = m.vector("active_irf");
    r.tau_ns = m.vector("tau");
    r.alpha = m.vector("alpha");
    r.photon_fractions = m.vector("nph");
    r.poisson_sigma = m.vector("poisson_sigma");
    r.poisson_weights = m.vector("poisson_weights");
    r.residuals_counts = m.vector("residuals_counts");
    r.normalized_residuals = m.vector("normalized_residuals");
    r.weighted_residuals = m.vector("weighted_residuals");
    r.pearson_residuals = m.vector("pearson_residuals");
    r.raw_counts_normalized = m.vector("raw_counts_normalized");
    r.fit_raw_mean_normalized = m.vector("fit_raw_mean_normalized");
    r.data_normalized = m.vector("data_normalized");
    r.fit_normalized = m.vector("fit_normalized");
    r.raw_normalization_factor = m.real("raw_normalization_factor");
    r.signal_normalization_factor = m.real("signal_normalization_factor");
    r.lambda_used = m.real("lambda_used");
    r.offset_used = m.real("offset_used");
    if (const double rise = m.real("tau_rise_used"); !std::isnan(rise)) r.tau_rise_used = rise;
    r.offset_cache = m.pairs("offset_cache");
    r.rise_cache = m.pairs("rise_cache");
    r.background = m.real("background");
    r.background_variance = m.real("background_variance");
    r.alpha_regularization_scale = m.real("alpha_regularization_scale");
    r.sum_squared_residuals = m.real("sum_squared_residuals");
    r.wls_chi_square = m.real("wls_chi_square");
    r.wls_chi_square_per_bin = m.real("wls_chi_square_per_bin");
    r.pearson_chi_square = m.real("pearson_chi_square");
    r.pearson_chi_square_per_bin = m.real("pearson_chi_square_per_bin");
    r.poisson_deviance = m.real("poisson_deviance");
    r.poisson_deviance_per_bin = m.real("poisson_deviance_per_bin");
    r.elapsed_seconds = m.real("elapsed_seconds");
    r.data_curve_index = m.integer("data_curve_index");
    if (const std::int64_t irf_curve = m.integer("irf_curve_index"); irf_curve >= 0) r.irf_curve_index = irf_curve;
    // Members of later archives; older ones lack them.
    if (m.has("region_deviance_per_bin")) {
        // At most as many values are copied as region_deviance_per_bin holds. Extra values in the
        // member are dropped, and a shorter member leaves the remaining entries at their defaults.
        const std::vector<double> regions = m.vector("region_deviance_per_bin");
        std::copy_n(regions.begin(), std::min(regions.size(), r.region_deviance_per_bin.size()),
                    r.region_deviance_per_bin.begin());
    }
    if (m.has("data_region")) r.data_region = m.text("data_region");
    if (m.has("warnings")) {
        const std::string text = m.text("warnings");
        // Splits on '\n'. When no newline is left, find's npos is clamped to the text's size, so
        // the last piece runs to the end. "a\nb" gives "a" and "b", "a\n" gives only "a", "a\n\nb"
        // keeps an empty middle entry, and an empty text gives no warnings.
        for (std::size_t from = 0; from < text.size();) {
            const std::size_t end = std::min(text.find('\n', from), text.size());
            r.warnings.push_back(text.substr(from, end - from));
            from = end + 1;
        }
    }
    // CONFIG_FIELDS drives the config's reading. Each field comes from the member "config_" plus
    // its name, and the reader is picked at compile time from the field's C++ type. A new config
    // field needs no edit here, but an archive lacking its member is refused with FormatError.
    for (const auto& field : backend::CONFIG_FIELDS) {
        const std::string key = "config_" + std::string(field.name);
        std::visit(
            [&](auto member) {
                using T = std::remove_cvref_t<decltype(r.config.*member)>;
                if constexpr (std::is_same_v<T, std::string>) r.config.*member = m.text(key.c_str());
                else if constexpr (std::is_same_v<T, bool>) r.config.*member = m.boolean(key.c_str());
                else if constexpr (std::is_same_v<T, std::int64_t>) r.config.*member = m.integer(key.c_str());
                else r.config.*member = m.real(key.c_str());
            },
            field.member);
    }
    if (m.has("lcurve_lambda_values"))
        r.lcurve_data = backend::FitLCurve{m.vector("lcurve_lambda_values"), m.vector("lcurve_residual_norm"),
                                           m.vector("lcurve_regularization_norm"), m.integer("lcurve_corner_index")};
    // The warnings are copied before r is moved into make_result. They become Result.warnings, and
    // the log stays empty for a loaded archive.
    std::vector<std::string> warnings = r.warnings;
    return make_result(std::move(r), std::move(warnings), {});
}

// ------------------------------------------------------ Result's arrays ---

struct VectorField {
    // name is the Python property, member the FitResult vector it exposes, and doc its docstring.
    const char* name;
    std::vector<double> FitResult::*member;
    const char* doc;
};

// N = fitted bins (stop_data − start_data), M = grid rates.
constexpr VectorField VECTOR_FIELDS[] = {
    {"tau_ns", &FitResult::tau_ns, "Lifetime grid in ns (M values, descending; tau = 1 / rate)."},
    {"amplitudes", &FitResult::alpha, "Non-negative amplitude per lifetime (M values, counts per bin at t = 0)."},
    {"photon_fractions", &FitResult::photon_fractions, "Photon fraction per lifetime (M values, summing to 1)."},
    {"time_ns", &FitResult::time_ns, "Time axis of the fit window in ns (N values; 0 at raw channel start_data)."},
    {"data", &FitResult::data_counts, "Background-subtracted counts that were fitted (N values, counts per bin)."},
    {"fit", &FitResult::fit_counts, "Fitted curve, kernel × amplitudes (N values, counts per bin)."},
    {"residuals", &FitResult::residuals_counts, "data − fit (N values, counts per bin)."},
    {"raw_counts", &FitResult::raw_counts, "Raw decay counts of the fit window (N values)."},
    {"fit_raw_mean", &FitResult::fit_raw_mean, "Poisson mean of the raw counts, fit + background (N values)."},
    {"weighted_residuals", &FitResult::weighted_residuals, "Residual × Poisson weight (N values, dimensionless)."},
    {"pearson_residuals", &FitResult::pearson_residuals, "(raw − mean) / sqrt(mean) (N values, dimensionless)."},
    {"normalized_residuals", &FitResult::normalized_residuals, "Residual / signal normalisation factor (N values)."},
    {"poisson_sigma", &FitResult::poisson_sigma, "Per-bin Poisson standard deviation (N values, counts)."},
    {"poisson_weights", &FitResult::poisson_weights, "1 / poisson_sigma (N values, 1/counts)."},
    {"processed_irf", &FitResult::processed_irf, "IRF of the final kernel before the rise time (N values, 1/ns)."},
    {"active_irf", &FitResult::active_irf, "IRF with the rise time folded in (N values, 1/ns)."},
    {"irf_time_ns", &FitResult::irf_time_ns, "Time axis of processed_irf in ns."},
    {"decay_raw", &FitResult::decay_raw, "The whole decay as fitted from (all bins, counts per bin)."},
};

// Returns an empty array when the fit has no L-curve. Otherwise it returns a read-only view of the
// L-curve vector, with self as owner so the Result outlives the view.
py::array lcurve_view(py::object self, std::vector<double> backend::FitLCurve::*member) {
    const Result& r = self.cast<const Result&>();
    if (!r.fit->lcurve_data) return array_copy({});
    return readonly_view((*r.fit->lcurve_data).*member, self);
}

// Builds a dict keyed by each row's quantity. "Fitted bins" becomes an int by truncating its
// number, so that row must carry a number. Other rows with a number become floats, "Rise time"
// without one becomes None, and every other row gives its text.
py::dict summary_dict(const FitResult& fit) {
    py::dict d;
    for (const auto& row : backend::summary_rows(fit)) {
        if (row.quantity == "Fitted bins") d[py::str(row.quantity)] = static_cast<std::int64_t>(*row.number);
        else if (row.number) d[py::str(row.quantity)] = *row.number;
        else if (row.quantity == "Rise time") d[py::str(row.quantity)] = py::none();
        else d[py::str(row.quantity)] = row.value;
    }
    return d;
}

}  // namespace

// No property defined here has a setter, so a finished fit's data cannot be changed from Python.
// Array properties return read-only views or fresh copies.
void register_fit(py::module_& m) {
    py::class_<PopulationRecord>(m, "Population",
                                 "One lifetime population: a peak of the photon-fraction distribution and the grid "
                                 "points between the minima on either side. Times in ns; fractions of 1.")
        .def_property_readonly("lifetime_ns", [](const PopulationRecord& p) { return p.population.tau_geometric_ns; },
                               "Photon-weighted geometric-mean lifetime of the region, ns (the reported lifetime).")
        .def_property_readonly("tau_peak_ns", [](const PopulationRecord& p) { return p.population.tau_peak_ns; },
                               "Lifetime at the peak, ns.")
        .def_property_readonly("tau_mean_ns", [](const PopulationRecord& p) { return p.population.tau_mean_ns; },
                               "Photon-weighted mean lifetime of the region, ns.")
        .def_property_readonly("fwhm_ns", [](const PopulationRecord& p) { return p.population.fwhm_ns; },
                               "Full width at half maximum, ns (interpolated on the log-tau grid).")
        .def_property_readonly("tau_half_low_ns", [](const PopulationRecord& p) { return p.population.tau_half_low_ns; },
                               "Lower half-maximum point, ns.")
        .def_property_readonly("tau_half_high_ns", [](const PopulationRecord& p) { return p.population.tau_half_high_ns; },
                               "Upper half-maximum point, ns.")
        .def_property_readonly("photon_fraction", [](const PopulationRecord& p) { return p.population.photon_fraction; },
                               "Share of the photons, 0..1.")
        .def_property_readonly("amplitude_fraction",
                               [](const PopulationRecord& p) { return p.population.amplitude_fraction; },
                               "Share of the amplitudes, 0..1.")
        .def_property_readonly("at_grid_end", [](const PopulationRecord& p) { return p.population.at_grid_end; },
                               "True when the peak does not fall to half its height before an end of the grid "
                               "(usually scatter or background, not a lifetime).")
        .def_property_readonly(
            "flags",
            [](const PopulationRecord& p) {
                // Gives the text of at_grid_end as the command line prints it: ["end of grid"] or
                // [].
                return p.population.at_grid_end ? std::vector<std::string>{"end of grid"} : std::vector<std::string>{};
            },
            "Notes on the population, as the command line prints them: ['end of grid'] or [].")
        .def_property_readonly("intervals", &intervals_dict,
                               "None, or after velorin.bootstrap the 68 % intervals as (low, high) tuples: "
                               "'lifetime_ns', 'tau_mean_ns', 'fwhm_ns' (ns) and 'photon_fraction'.")
        .def("to_dict",
             [](const PopulationRecord& p) {
                 // Builds the same values as the properties in a new dict; "intervals" is None or
                 // the dict from intervals_dict.
                 py::dict d;
                 d["lifetime_ns"] = p.population.tau_geometric_ns;
                 d["tau_peak_ns"] = p.population.tau_peak_ns;
                 d["tau_mean_ns"] = p.population.tau_mean_ns;
                 d["fwhm_ns"] = p.population.fwhm_ns;
                 d["photon_fraction"] = p.population.photon_fraction;
                 d["amplitude_fraction"] = p.population.amplitude_fraction;
                 d["at_grid_end"] = p.population.at_grid_end;
                 d["intervals"] = intervals_dict(p);
                 return d;
             })
        .def("__repr__", [](const PopulationRecord& p) {
            // The suffix ", end of grid" appears only for a population at a grid end.
            return format("<velorin.Population lifetime {:.6g} ns, FWHM {:.4g} ns, photons {:.6g}, amplitudes {:.6g}{}>",
                          p.population.tau_geometric_ns, p.population.fwhm_ns, p.population.photon_fraction,
                          p.population.amplitude_fraction, p.population.at_grid_end ? ", end of grid" : "");
        });

    // The class object is kept in a variable so the VECTOR_FIELDS properties can be added in a
    // loop before the remaining definitions are chained onto it.
    py::class_<Result> result(m, "Result",
                              "A finished fit (velorin.fit or Result.load_npz). Read-only numpy arrays over the fit "
                              "window (N bins) and the lifetime grid (M rates); times in ns, offsets in bins, counts "
                              "per bin.");
    for (const VectorField& field : VECTOR_FIELDS) {
        // member is copied into each lambda, so every property reads its own FitResult vector.
        const auto member = field.member;
        // Each property returns a read-only view of the shared FitResult's vector, with self as
        // owner. The view stays valid as long as it exists, even after the user drops the Result.
        result.def_property_readonly(
            field.name, [member](py::object self) { return readonly_view(self.cast<const Result&>().fit.get()->*member, self); },
            field.doc);
    }
    result
        .def_property_readonly(
            "rates_per_ns",
            [](const Result& r) {
                // The grid is rebuilt from the config's k_min, k_max and M on each access, not
                // stored, and returned as a fresh copy rather than a view.
                const auto grid = core::make_rate_grid(r.fit->config.k_min, r.fit->config.k_max, r.fit->config.M);
                return array_copy(std::span<const double>(grid.k_values.data(), grid.k_values.size()));
            },
            "Rate grid in 1/ns (M values, ascending, aligned with tau_ns: tau_ns[j] = 1 / rates_per_ns[j]).")
        .def_property_readonly("irf_raw",
                               [](py::object self) -> py::object {
                                   const Result& r = self.cast<const Result&>();
                                   // Returns None when the fit ran without a measured IRF.
                                   if (!r.fit->irf_raw) return py::none();
                                   return readonly_view(*r.fit->irf_raw, self);
                               },
                               "The whole IRF as fitted from (counts per bin), or None without one.")
        .def_property_readonly("lcurve_lambda", [](py::object self) { return lcurve_view(self, &backend::FitLCurve::lambda_values); },
                               "L-curve strengths λ, ascending (empty with a fixed λ).")
        .def_property_readonly("lcurve_rho", [](py::object self) { return lcurve_view(self, &backend::FitLCurve::rho); },
                               "L-curve data-misfit norm ρ per strength.")
        .def_property_readonly("lcurve_eta", [](py::object self) { return lcurve_view(self, &backend::FitLCurve::eta); },
                               "L-curve regularisation norm η per strength.")
        .def_property_readonly(
            "lcurve_corner_index",
            [](const Result& r) -> py::object {
                // Returns None for a fit without an L-curve, matching the empty lcurve_ arrays.
                return r.fit->lcurve_data ? py::cast(r.fit->lcurve_data->corner_index) : py::none();
            },
            "Index of the chosen corner into the lcurve_ arrays, or None with a fixed λ.")
        .def_property_readonly("lambda_used", [](const Result& r) { return r.fit->lambda_used; },
                               "Regularisation strength λ of the final solve (dimensionless).")
        .def_property_readonly("offset_bins", [](const Result& r) { return r.fit->offset_used; },
                               "IRF offset of the final kernel, in bins (× dt for ns).")
        .def_property_readonly("rise_time_ns",
                               [](const Result& r) -> py::object {
                                   // Returns None when the fit used no rise time, as the summary's
                                   // "Rise time" row does.
                                   return r.fit->tau_rise_used ? py::cast(*r.fit->tau_rise_used) : py::none();
                               },
                               "Rise time used in ns, or None without a rise time.")
        .def_property_readonly(
            "offset_search",
            [](const Result& r) { return py::cast(r.fit->offset_cache); },
            "The offset search's evaluations, (offset in bins, objective) pairs; empty unless searched.")
        .def_property_readonly(
            "rise_search", [](const Result& r) { return py::cast(r.fit->rise_cache); },
            "The rise-time search's evaluations, (rise time in ns, objective) pairs; empty unless searched.")
        .def_property_readonly("background", [](const Result& r) { return r.fit->background; },
                               "Background subtracted from the decay, counts per bin.")
        .def_property_readonly("fit_method", [](const Result& r) { return r.fit->fit_method; })
        .def_property_readonly("stop_data", [](const Result& r) { return r.fit->stop_data; },
                               "Exclusive raw stop channel of the fit window.")
        .def_property_readonly("data_path", [](const Result& r) { return r.fit->data_path.string(); })
        .def_property_readonly("irf_path", [](const Result& r) -> py::object {
            // Returns None for an IRF with no file: an array IRF or none at all.
            return r.fit->irf_path ? py::cast(r.fit->irf_path->string()) : py::none();
        })
        .def_property_readonly("data_curve_index", [](const Result& r) { return r.fit->data_curve_index; })
        .def_property_readonly("irf_curve_index", [](const Result& r) -> py::object {
            // Returns None when no IRF curve index was recorded.
            return r.fit->irf_curve_index ? py::cast(*r.fit->irf_curve_index) : py::none();
        })
        .def_property_readonly("elapsed_seconds", [](const Result& r) { return r.fit->elapsed_seconds; },
                               "Seconds the core worked (no validation, no waiting).")
        .def_property_readonly("statistics",
                               [](const Result& r) {
                                   // A new dict of the stored statistics on each access, at full
                                   // double precision.
                                   const FitResult& f = *r.fit;
                                   py::dict d;
                                   d["sum_squared_residuals"] = f.sum_squared_residuals;
                                   d["wls_chi_square"] = f.wls_chi_square;
                                   d["wls_chi_square_per_bin"] = f.wls_chi_square_per_bin;
                                   d["pearson_chi_square"] = f.pearson_chi_square;
                                   d["pearson_chi_square_per_bin"] = f.pearson_chi_square_per_bin;
                                   d["poisson_deviance"] = f.poisson_deviance;
                                   d["poisson_deviance_per_bin"] = f.poisson_deviance_per_bin;
                                   return d;
                               },
                               "The fit statistics at full precision (counts², dimensionless per bin).")
        .def_property_readonly(
            "settings",
            [](const Result& r) {
                // Every CONFIG_FIELDS name is marked as given. Passing result.settings to fit
                // therefore reproduces this config: adoption then leaves dt, maxtime, start_data
                // and the excitation period alone, and a suggestion keeps every field.
                Settings s{r.fit->config, {}};
                for (const auto& field : backend::CONFIG_FIELDS) s.given.insert(std::string(field.name));
                return s;
            },
            "The settings the fit ran with (after adopting the decay's bin width), every field as given.")
        .def_property_readonly("summary", [](const Result& r) { return summary_dict(*r.fit); },
                               "The 16 summary rows of the window and the command line, numbers as numbers: "
                               "'Fitted bins' int, 'Elapsed time' s, 'Background' counts/bin, 'IRF offset' bins, "
                               "'Rise time' ns (None without one), the statistics dimensionless; the method, decay "
                               "and IRF as text.")
        .def_property_readonly("populations", [](const Result& r) { return population_list(r.analysis, nullptr); },
                               "The lifetime populations (list of velorin.Population), ascending lifetime.")
        .def_property_readonly("averages", [](const Result& r) { return averages_dict(r.analysis.averages); },
                               "Intensity- and amplitude-weighted mean lifetimes in ns, over the whole grid and "
                               "without the end-of-grid populations (NaN when nothing is left).")
        .def_property_readonly("warnings", [](const Result& r) { return r.warnings; },
                               "The readers' and the core's warnings, and a note when every population lies at "
                               "an end of the grid.")
        .def_property_readonly("log", [](const Result& r) { return r.log; },
                               "The core's log of the fit, one line per progress step (empty for a loaded archive).")
        .def(
            "save_npz",
            [](const Result& r, py::object path) {
                // The path is converted while the GIL is still held, because it reads a Python
                // object.
                const fs::path destination = to_path(path);
                // The local shared pointer keeps the FitResult alive while the GIL is released.
                const std::shared_ptr<const FitResult> fit = r.fit;
                try {
                    // The release object is destroyed before the catch handler runs, so
                    // raise_translated raises the Python exception with the GIL held.
                    py::gil_scoped_release unlocked;
                    return backend::save_result_npz(*fit, destination).string();
                } catch (...) {
                    raise_translated(false);
                }
            },
            py::arg("path"),
            "Write the result archive (NPZ) that velorin-cli fit --out writes, the same bytes for the same fit "
            "(but for elapsed_seconds). '.npz' is added or replaces another extension; missing folders are "
            "created; an existing file is replaced whole. Returns the absolute path written.")
        .def_static("_from_members", &result_from_members, py::arg("members"), py::arg("source"))
        .def("__repr__", [](const Result& r) {
            // The repr shows the method, the decay's name, λ and the number of populations from
            // the analysis made when the Result was built.
            return format("<velorin.Result {} of {}: λ {:.4g}, {} population(s)>", r.fit->fit_method, r.fit->data_name,
                          r.fit->lambda_used, r.analysis.populations.size());
        });

    py::class_<Bootstrap>(m, "Bootstrap",
                          "A Poisson bootstrap of a fit: 68 % intervals of its populations and a band of the photon "
                          "fraction per grid point.")
        .def_property_readonly("samples", [](const Bootstrap& b) { return b.result.samples; })
        .def_property_readonly("seed", [](const Bootstrap& b) { return b.result.seed; })
        .def_property_readonly("photon_fraction_p16", [](py::object self) {
            // Read-only view of the percentile band, owned by the Bootstrap object, in tau_ns
            // order.
            return readonly_view(self.cast<const Bootstrap&>().result.photon_fraction_p16, self);
        }, "16th percentile of the refits' photon fraction per grid point (M values, in tau_ns order).")
        .def_property_readonly("photon_fraction_p84", [](py::object self) {
            return readonly_view(self.cast<const Bootstrap&>().result.photon_fraction_p84, self);
        }, "84th percentile of the refits' photon fraction per grid point.")
        .def_property_readonly("populations",
                               [](const Bootstrap& b) { return population_list(b.analysis, &b.result); },
                               "The fit's populations with their 68 % intervals (Population.intervals).")
        .def_property_readonly("log", [](const Bootstrap& b) { return b.log; })
        .def("__repr__", [](const Bootstrap& b) {
            return format("<velorin.Bootstrap {} samples, seed {}>", b.result.samples, b.result.seed);
        });

    // The keyword "auto" maps to auto_settings. Keywords not named here are collected as overrides
    // and applied through set_field on top of settings.
    m.def("fit", &fit, py::arg("decay"), py::arg("irf") = py::none(), py::arg("settings") = py::none(),
          py::kw_only(), py::arg("bin_width_ns") = py::none(), py::arg("progress") = py::none(), py::arg("log") = py::none(),
          py::arg("auto") = false,
          R"(Fit a decay and return a velorin.Result.

decay: a velorin.Curve, or counts per bin as a one-dimensional array (any
  integer dtype, float32 or float64; views and lists are fine).
irf: the instrument response, the same kinds, or None (then use_gaussian_irf=True).
settings: a velorin.Settings (None: the defaults).
bin_width_ns: ns per bin; required when decay is an array, and used for a
  curve whose file gives no bin width.
progress: None or callable(stage: str, k: int, n: int), called on the calling
  thread at every L-curve point, search evaluation and bootstrap sample (n is
  0 when the number of steps is not known). An exception it raises cancels
  the fit and is raised here. With tqdm, for example:
      bar = tqdm.tqdm()
      def progress(stage, k, n):
          bar.set_description(stage); bar.total = n or None; bar.n = k; bar.refresh()
log: None or callable(line: str), called with each line of the core's log as
  it is written (Result.log holds them all afterwards); an exception cancels
  the fit as for progress.
auto: True to choose the fit window, the background windows and the IRF
  offset from the data first, as velorin-cli fit --auto (see
  suggest_settings); fields given in settings or overrides keep their values.
  The choices and their reasons open Result.log.
**overrides: settings fields by name, applied on top of settings.

As velorin-cli fit: the decay's bin width becomes dt and maxtime is lowered to
the record's end unless those fields were given (Settings.given), and
start_data beyond the record becomes its last bin.

The GIL is released while the core works, so fits on several threads run at
once. Ctrl+C (KeyboardInterrupt) cancels the fit within one L-curve point,
search evaluation or bootstrap sample and is raised here.
Raises ValueError for inputs or settings the backend refuses (its message),
TypeError for a wrong dtype, an unknown or mistyped field, RuntimeError when
the core fails.)");

    // Takes no progress or log callback; the suggestion runs with the GIL held.
    m.def("suggest_settings", &suggest_settings, py::arg("decay"), py::arg("irf") = py::none(),
          py::arg("settings") = py::none(), py::kw_only(), py::arg("bin_width_ns") = py::none(),
          R"(Settings chosen from the data, as velorin-cli fit --auto chooses them.

decay, irf, bin_width_ns: as for fit (irf None: a Gaussian IRF, its centre
  and width from the decay's rise).
settings: the starting velorin.Settings (None: the defaults); the fields it
  was given keep their values.

Returns a dict: "settings", a velorin.Settings with every choice applied (and
marked as given, so fit(decay, irf, result["settings"]) takes them as they
are); "choices", one dict per chosen field with "field", "value" (text),
"reason" and "kept" (True when the given value was kept); "notes", what the
record shows that the user should know (for example a pre-rise level and a
tail that disagree).)");

    // samples defaults to 100 and seed to 0. The threads, progress and log arguments are
    // keyword-only.
    m.def("bootstrap", &bootstrap, py::arg("result"), py::arg("samples") = 100, py::arg("seed") = 0,
          py::kw_only(), py::arg("threads") = 0, py::arg("progress") = py::none(), py::arg("log") = py::none(),
          R"(Poisson bootstrap of a fit: redraw the decay from the fit's means and refit each sample with λ,
the IRF offset, the rise time and the Poisson weights held at the fitted values.

result: a velorin.Result (a loaded archive works too: it holds the inputs).
samples: number of refits, at least 2.
seed: seed of the redraws; the same seed gives the same bits (velorin-cli's
  --seed defaults to 1).
threads: refits at once, 0 for every core; the bits do not depend on it.
progress, log: as for fit (progress stage "bootstrap").
Returns a velorin.Bootstrap. The GIL is released; Ctrl+C cancels between samples.)");
}

}  // namespace velorin::python
