// SPDX-License-Identifier: MIT
// The pieces of the _velorin extension module, one register function per
// concept. The module computes nothing itself: every number comes from the
// backend or the core, and these files only convert between their records and
// Python objects (numpy arrays, dicts, exceptions).
//
// Later features (suggested settings, image cubes, phasors, per-pixel maps)
// get a file and a register function of their own here, called from module.cpp.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "laplace_fit_backend/fit_config.h"
#include "laplace_fit_backend/fit_result.h"
#include "laplace_fit_backend/histogram_loading.h"
#include "laplace_fit_backend/populations.h"

namespace velorin::python {

namespace py = pybind11;

// The record the loading functions return, named through them so that a
// change of the record's type name needs no edit here.
using LoadedCurve = decltype(backend::load_histogram(std::filesystem::path{}, 0));

// One loaded (or array-made) curve; immutable, shared with the fits that use it.
struct Curve {
    std::shared_ptr<const LoadedCurve> record;
};

// Fit settings plus the names the user set explicitly: those are kept when a
// decay's bin width and length are adopted, as `velorin-cli fit` keeps the
// fields named in --config and --set.
struct Settings {
    backend::FitConfig config;
    std::set<std::string> given;
};

// A finished fit: the backend's result plus what the fit call gathered.
struct Result {
    std::shared_ptr<const backend::FitResult> fit;
    backend::PopulationAnalysis analysis;
    std::vector<std::string> warnings;
    std::string log;
};

// A read-only numpy view of `values`; `owner` keeps the storage alive.
py::array readonly_view(std::span<const double> values, py::handle owner);
// A new numpy array holding a copy of `values`.
py::array array_copy(std::span<const double> values);

// `path` (str or os.PathLike) as a file-system path.
std::filesystem::path to_path(py::handle path);

// Sets the field `name` of `settings` from a Python value. Raises TypeError
// "{source}: unknown field 'x'; did you mean 'y'?" for a name outside the
// settings table and "{source}: field 'M' expects a 64-bit integer, got 1.5"
// for a value of the wrong type.
void set_field(Settings& settings, const std::string& name, py::handle value, std::string_view source);

// Raises the Python exception for the current C++ exception: MissingFileError
// → FileNotFoundError, FileAccessError → OSError, InvalidValueError → ValueError
// (velorin.FormatError when `loading`), ConfigTextError → velorin.ConfigError,
// velorin::TypeError → TypeError, any other error → RuntimeError; the message
// unchanged. Call only inside a catch block.
[[noreturn]] void raise_translated(bool loading);

// The exception classes of the module, made by register_errors.
py::handle format_error();
py::handle config_error();

void register_errors(py::module_& m);
void register_loading(py::module_& m);
void register_settings(py::module_& m);
void register_fit(py::module_& m);
void register_simulation(py::module_& m);

}  // namespace velorin::python
