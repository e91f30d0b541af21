// SPDX-License-Identifier: MIT
// The _velorin extension module: the exceptions, the loading functions and the
// Curve record; the other concepts register from their own files.
#include <pybind11/stl.h>

#include "common/errors.h"
#include "laplace_fit_backend/config_text.h"
#include "python/bindings.h"

namespace velorin::python {

namespace {

// Owned for the life of the process: a py::object here would be released
// after the interpreter has gone.
PyObject* format_error_class = nullptr;
PyObject* config_error_class = nullptr;

}  // namespace

py::handle format_error() { return format_error_class; }
py::handle config_error() { return config_error_class; }

// Builds a one-dimensional float64 numpy array over the caller's memory without copying it. The
// array holds a reference to owner, so owner stays alive as long as any view of it does. The view
// is switched to read-only, so Python code cannot write into the record's counts.
py::array readonly_view(std::span<const double> values, py::handle owner) {
    // numpy wants a non-null pointer even for an empty view.
    static const double empty = 0.0;
    // The stride is one double, so the values must lie next to each other. An empty span points at
    // a static zero because numpy needs a non-null address even for zero elements.
    py::array view(py::dtype::of<double>(), {static_cast<py::ssize_t>(values.size())},
                   {static_cast<py::ssize_t>(sizeof(double))}, values.empty() ? &empty : values.data(), owner);
    view.attr("setflags")(py::arg("write") = false);
    return view;
}

// Unlike readonly_view, this gives numpy its own writable buffer, so the result no longer depends
// on the lifetime of values.
py::array array_copy(std::span<const double> values) {
    py::array_t<double> copy(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), copy.mutable_data());
    return copy;
}

std::filesystem::path to_path(py::handle path) {
    // os.fspath accepts a str or any os.PathLike, so pathlib objects work. This call needs the
    // GIL, which is why the entries call it before releasing it.
    return std::filesystem::path(py::module_::import("os").attr("fspath")(path).cast<std::string>());
}

namespace {

// Sets the Python error for the exception in flight; true unless it is a
// Python error already.
bool set_python_error(bool loading) {
    // RuntimeError is the fallback when the exception is a std::exception that no earlier handler
    // matches.
    PyObject* kind = PyExc_RuntimeError;
    std::string message;
    try {
        // Rethrows the exception currently being handled, so this must only run inside a catch
        // block. An exception that is not a std::exception matches no handler and leaves this
        // function unchanged.
        throw;
    } catch (const py::error_already_set&) {
        // The Python error indicator is already set, so the caller rethrows the original object
        // instead of overwriting it.
        return false;
    } catch (const MissingFileError& e) {
        kind = PyExc_FileNotFoundError;
        message = e.what();
    } catch (const FileAccessError& e) {
        kind = PyExc_OSError;
        message = e.what();
    } catch (const backend::ConfigTextError& e) {
        kind = config_error_class;
        message = e.what();
    } catch (const InvalidValueError& e) {
        // The same C++ error maps to two Python types. From load() a refused file raises
        // velorin.FormatError, while from the fit translator it raises a plain ValueError. Both
        // are ValueErrors to Python callers.
        kind = loading ? format_error_class : PyExc_ValueError;
        message = e.what();
    } catch (const velorin::TypeError& e) {
        kind = PyExc_TypeError;
        message = e.what();
    } catch (const std::bad_alloc&) {
        kind = PyExc_MemoryError;
        message = "not enough memory";
    } catch (const std::exception& e) {
        message = e.what();
    }
    PyErr_SetString(kind, message.c_str());
    return true;
}

}  // namespace

void raise_translated(bool loading) {
    // Must be called inside a catch block. A py::error_already_set is rethrown as it is; anything
    // else first gets its Python error set and is then replaced.
    if (!set_python_error(loading)) throw;
    // error_already_set takes over the indicator that set_python_error just filled in, and
    // pybind11 restores it when control returns to Python.
    throw py::error_already_set();
}

void register_errors(py::module_& m) {
    format_error_class = PyErr_NewExceptionWithDoc(
        "velorin.FormatError",
        "A histogram file whose content cannot be read (a ValueError). The message begins with the file's "
        "absolute path, as the command line shows it.",
        PyExc_ValueError, nullptr);
    config_error_class = PyErr_NewExceptionWithDoc(
        "velorin.ConfigError",
        "A settings text that cannot be taken (a ValueError): not JSON, not one object, an unknown field or a "
        "value of the wrong JSON type. The message names the source and the field.",
        PyExc_ValueError, nullptr);
    // PyErr_NewExceptionWithDoc returns null with a Python error already set, and throwing
    // error_already_set passes that error on as the import failure.
    if (format_error_class == nullptr || config_error_class == nullptr) throw py::error_already_set();
    // add_object gives the module its own reference, while the file-scope pointers keep the one
    // PyErr_NewExceptionWithDoc returned.
    m.add_object("FormatError", py::handle(format_error_class));
    m.add_object("ConfigError", py::handle(config_error_class));
    // Errors of the fit and the writers that no entry translated itself.
    py::register_exception_translator([](std::exception_ptr p) {
        // Returning without touching the pointer leaves it to pybind11's other translators.
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const velorin::Error&) {
            // Only velorin::Error is handled here; any other exception escapes the try and
            // pybind11 offers it to the next translator. The call is made inside the catch, so its
            // bare rethrow sees this exception.
            set_python_error(false);
        }
    });
}

namespace {

py::object optional_or_none(const auto& value) {
    // For example, an empty bin_width_ns becomes None, and a set one becomes a Python float.
    return value ? py::cast(*value) : py::none();
}

std::string curve_repr(const LoadedCurve& c) {
    // For file run.phu, curve 1 with 65536 bins of 0.025 ns, this gives "<velorin.Curve run.phu
    // curve 1, 65536 bins of 0.025 ns, " followed by source_format and ">".
    std::string text = "<velorin.Curve " + c.path.filename().string() + " curve " + std::to_string(c.curve_index) +
                       ", " + std::to_string(c.counts.size()) + " bins";
    // Python's repr gives the shortest round-trip text, such as 0.025, where std::to_string would
    // give 0.025000.
    if (c.bin_width_ns) text += " of " + py::repr(py::float_(*c.bin_width_ns)).cast<std::string>() + " ns";
    return text + ", " + c.source_format + ">";
}

}  // namespace

void register_loading(py::module_& m) {
    py::class_<Curve>(m, "Curve",
                      "One histogram curve of a file, as velorin.load returns it. Read-only; the counts are a "
                      "read-only float64 array (counts per bin, in file order).")
        .def_property_readonly(
            "counts", [](py::object self) { return readonly_view(self.cast<const Curve&>().record->counts, self); },
            "numpy float64 array: counts per bin, in file order (read-only).")
        .def_property_readonly(
            "bin_width_ns", [](const Curve& c) { return optional_or_none(c.record->bin_width_ns); },
            "Bin width in ns, or None when the file does not say (a marker export without '#ns/channel').")
        .def_property_readonly(
            "channel", [](const Curve& c) { return optional_or_none(c.record->channel); },
            "Input (routing) channel the curve was recorded on, or None when the file does not name one.")
        .def_property_readonly("source_format", [](const Curve& c) { return c.record->source_format; },
                               "The format as the reader names it, e.g. 'MultiHarp 150 PHU'.")
        .def_property_readonly("path", [](const Curve& c) { return c.record->path.string(); },
                               "Absolute path of the file ('~' expanded, links resolved).")
        .def_property_readonly("curve_index", [](const Curve& c) { return c.record->curve_index; },
                               "Position of the curve in its file, from 0.")
        .def_property_readonly("curve_count", [](const Curve& c) { return c.record->curve_count; },
                               "Number of curves in the file.")
        .def_property_readonly(
            "channels_declared", [](const Curve& c) { return optional_or_none(c.record->channels_declared); },
            "Number of bins the file declares, or None.")
        .def_property_readonly(
            "time_origin_ns", [](const Curve& c) { return optional_or_none(c.record->time_origin_ns); },
            "Time of the first bin in ns as a generic two-column file states it, else None (informational).")
        .def_property_readonly("warnings", [](const Curve& c) { return c.record->warnings; },
                               "What the reader let pass but you should know, one text each ('{path}: ...').")
        .def("__len__", [](const Curve& c) { return c.record->counts.size(); })
        .def("__repr__", [](const Curve& c) { return curve_repr(*c.record); });

    m.def(
        "load",
        [](py::object path, std::optional<std::int64_t> curve) {
            const std::filesystem::path p = to_path(path);
            try {
                // The GIL is released only for the file read. The guard is destroyed while the
                // exception unwinds, so raise_translated runs with the GIL held again, as
                // PyErr_SetString requires.
                py::gil_scoped_release unlocked;
                // A curve of None reads as index 0, the first curve.
                return Curve{std::make_shared<const LoadedCurve>(backend::load_histogram(p, curve.value_or(0)))};
            } catch (...) {
                raise_translated(true);
            }
        },
        py::arg("path"), py::arg("curve") = py::none(),
        R"(Load one curve of a histogram file.

path: str or os.PathLike ('~' allowed). The format is recognised as velorin-cli
  does: PHU, PTU (T2/T3), PHD, THD, PicoQuant marker ASCII, generic two-column
  ASCII (time in ns, counts).
curve: index of the curve in the file, from 0 (None: the first).

Returns a Curve (counts per bin, bin width in ns, channel, ...).
Raises FileNotFoundError when the path does not exist, OSError when it cannot be
read, velorin.FormatError (a ValueError) for content the reader refuses or a
curve index outside the file; the message is the reader's, beginning with the
absolute path.)");

    m.def(
        "load_all",
        [](py::object path) {
            const std::filesystem::path p = to_path(path);
            std::vector<Curve> curves;
            try {
                py::gil_scoped_release unlocked;
                // Only C++ objects are built while the GIL is released. The vector becomes a
                // Python list on return, after the GIL is taken again.
                for (auto& record : backend::load_histogram_curves(p))
                    curves.push_back(Curve{std::make_shared<const LoadedCurve>(std::move(record))});
            } catch (...) {
                raise_translated(true);
            }
            return curves;
        },
        py::arg("path"),
        R"(Load every curve of a histogram file (one read of the file), curve 0 first.

path: str or os.PathLike. Returns a list of Curve, never empty. Raises as load().)");
}

}  // namespace velorin::python

PYBIND11_MODULE(_velorin, m) {
    namespace vp = velorin::python;
    m.doc() = "Velorin's backend for Python: loading, settings, fits, archives, bootstrap and simulation.";
    m.attr("__version__") = VELORIN_VERSION;
    // Must come first: set_python_error reads the exception class pointers that register_errors
    // fills in, and later registrations rely on the translator it installs.
    vp::register_errors(m);
    vp::register_loading(m);
    vp::register_settings(m);
    vp::register_fit(m);
    vp::register_simulation(m);
}
