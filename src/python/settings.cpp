// SPDX-License-Identifier: MIT
// velorin.Settings: the 35 fit settings of the backend's one table
// (backend::CONFIG_FIELDS), by name, with the JSON text of presets and --config.
#include <algorithm>
#include <cctype>
#include <numeric>
#include <variant>

#include <pybind11/stl.h>

#include "common/format.h"
#include "laplace_fit_backend/config_text.h"
#include "python/bindings.h"

namespace velorin::python {

namespace {

using backend::ConfigField;
using backend::FitConfig;

// Builds the message from the source label and the name, then adds the closest field name from
// backend::nearest_config_field when there is one, or else points to help() with the table's field
// count. A misspelt name therefore raises TypeError, not AttributeError or KeyError.
[[noreturn]] void unknown_field(std::string_view name, std::string_view source) {
    std::string message = format("{}: unknown field '{}'", source, name);
    if (const auto nearest = backend::nearest_config_field(name)) message += format("; did you mean '{}'?", *nearest);
    else message += format("; help(velorin.Settings) lists the {} fields", backend::CONFIG_FIELDS.size());
    throw py::type_error(message);
}

// The message pairs the backend's description of the expected kind with repr() of the rejected
// value, so strings show their quotes, e.g. "Settings: field 'M' expects …, got 'three'".
[[noreturn]] void wrong_type(const ConfigField& field, py::handle value, std::string_view source) {
    throw py::type_error(format("{}: field '{}' expects {}, got {}", source, field.name,
                                backend::expected_field_kind(field), py::repr(value).cast<std::string>()));
}

// Accepts Python bool and numpy.bool_ only, so 0 and 1 never pass as booleans. The first call
// imports numpy; release() keeps a reference to numpy.bool_ that is never dropped, so the cached
// pointer stays valid.
bool is_boolean(py::handle value) {
    // Kept for the life of the process (see module.cpp).
    static PyObject* const numpy_bool = py::object(py::module_::import("numpy").attr("bool_")).release().ptr();
    return PyBool_Check(value.ptr()) || PyObject_IsInstance(value.ptr(), numpy_bool) == 1;
}

// field.member is a variant of pointers to FitConfig members; visiting it picks the member's C++
// type, and py::cast turns the value into str, bool, int or float.
py::object field_value(const FitConfig& config, const ConfigField& field) {
    return std::visit([&](auto member) { return py::cast(config.*member); }, field.member);
}

// Spells a value the way Python would write it in source: strings in single quotes, bools as
// True/False, int64 in decimal, and any other member type through repr(). __repr__ and the field
// docs both rely on this one spelling.
std::string value_text(const FitConfig& config, const ConfigField& field) {
    return std::visit(
        [&](auto member) -> std::string {
            using T = std::remove_cvref_t<decltype(config.*member)>;
            if constexpr (std::is_same_v<T, std::string>) return "'" + config.*member + "'";
            else if constexpr (std::is_same_v<T, bool>) return config.*member ? "True" : "False";
            else if constexpr (std::is_same_v<T, std::int64_t>) return format("{}", config.*member);
            else return repr(config.*member);
        },
        field.member);
}

// There is no FitConfig instance here, so std::declval supplies the member's type. Every type
// other than str, bool and int64 is reported as "float".
std::string kind_name(const ConfigField& field) {
    return std::visit(
        [](auto member) -> std::string {
            using T = std::remove_cvref_t<decltype(std::declval<FitConfig&>().*member)>;
            if constexpr (std::is_same_v<T, std::string>) return "str";
            else if constexpr (std::is_same_v<T, bool>) return "bool";
            else if constexpr (std::is_same_v<T, std::int64_t>) return "int";
            else return "float";
        },
        field.member);
}

// The default comes from a value-initialized FitConfig, so the docs show what a fresh Settings
// holds.
std::string field_doc(const ConfigField& field) {
    return format("{}: {} (default {})", kind_name(field), field.description, value_text(FitConfig{}, field));
}

// Runs once, at registration. The count in the prose is fixed text, while the field list below it
// is generated from CONFIG_FIELDS in table order.
std::string class_doc() {
    std::string doc =
        "Settings(**fields): the 35 fit settings, each with its default unless given.\n\n"
        "The fields are those of velorin-cli's --config / --set and of the window's presets. A misspelt name\n"
        "raises TypeError with a suggestion; a value of the wrong type raises TypeError. Values are judged\n"
        "against the decay when a fit runs (ValueError with the backend's message).\n\n"
        "A field you set (here, by attribute, or named in the JSON of from_json) is kept as given; the\n"
        "others among dt, maxtime and start_data adopt the decay's bin width and length at the fit, as\n"
        "velorin-cli fit does for fields not named in --config or --set.\n\n"
        "Units: ns for times, bins for offsets, 1/ns for rates; 'window bin' counts from start_data.\n\nFields:\n";
    // Each entry reads "  name (kind: description (default value))".
    for (const auto& field : backend::CONFIG_FIELDS) doc += format("  {} ({})\n", field.name, field_doc(field));
    return doc;
}

// The JSON is applied onto a default FitConfig. apply_config_json records each named field in
// settings.given, which keeps those fields from being adopted from the decay at fit time.
Settings from_json_text(const std::string& text, const std::string& source) {
    Settings settings;
    try {
        backend::apply_config_json(settings.config, text, source, &settings.given);
    } catch (...) {
        // Any exception from the backend reader is handed to raise_translated instead of escaping
        // as a raw C++ exception.
        raise_translated(false);
    }
    return settings;
}

}  // namespace

// Shared by the constructor, replace() and every property setter. Each type check throws before
// anything is assigned, so a rejected value leaves both config and given unchanged.
void set_field(Settings& settings, const std::string& name, py::handle value, std::string_view source) {
    const ConfigField* field = backend::find_config_field(name);
    if (field == nullptr) unknown_field(name, source);
    std::visit(
        [&](auto member) {
            using T = std::remove_cvref_t<decltype(settings.config.*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
                // Only a real str passes; bytes and other objects are rejected.
                if (!py::isinstance<py::str>(value)) wrong_type(*field, value, source);
                settings.config.*member = value.cast<std::string>();
            } else if constexpr (std::is_same_v<T, bool>) {
                if (!is_boolean(value)) wrong_type(*field, value, source);
                // PyObject_IsTrue returns 1 for true, so numpy.bool_ converts the same way as a
                // Python bool.
                settings.config.*member = PyObject_IsTrue(value.ptr()) == 1;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // Whole numbers only (int, numpy integers), as the JSON reader takes them.
                if (is_boolean(value) || !PyIndex_Check(value.ptr())) wrong_type(*field, value, source);
                // PyNumber_Index returns a new reference, which reinterpret_steal takes over so
                // that it is released when whole goes out of scope.
                const py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
                int overflow = 0;
                // overflow becomes nonzero when the integer falls outside the long long range,
                // e.g. 2**63. That case is reported as a wrong type, not as OverflowError.
                const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
                if (overflow != 0) wrong_type(*field, value, source);
                settings.config.*member = static_cast<std::int64_t>(v);
            } else {
                // Bools are excluded first because bool is an int subclass and would otherwise
                // pass PyIndex_Check. After that, floats, ints, numpy numbers and anything with
                // __float__ are accepted, and py::float_ converts them, e.g. 3 becomes 3.0.
                if (is_boolean(value) || !(PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) ||
                                           py::hasattr(value, "__float__")))
                    wrong_type(*field, value, source);
                settings.config.*member = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
            }
        },
        field->member);
    // Runs only after a successful assignment. The name is stored as the table spells it.
    settings.given.insert(std::string(field->name));
}

void register_settings(py::module_& m) {
    py::class_<Settings> settings(m, "Settings", class_doc().c_str());
    // Keyword arguments only. Each one goes through set_field in the order given, so the first bad
    // field raises and stops construction.
    settings.def(py::init([](py::kwargs fields) {
                     Settings s;
                     for (const auto& [name, value] : fields) set_field(s, name.cast<std::string>(), value, "Settings");
                     return s;
                 }),
                 "Settings(**fields): see help(velorin.Settings) for the fields, their units and defaults.");
    // The getter captures a reference to the table entry itself, not a copy, while the setter
    // captures its own copy of the name, because the local string dies when the loop iteration
    // ends.
    for (const ConfigField& field : backend::CONFIG_FIELDS) {
        const std::string name(field.name);
        settings.def_property(
            name.c_str(), [&field](const Settings& s) { return field_value(s.config, field); },
            [name](Settings& s, py::handle value) { set_field(s, name, value, "Settings"); }, field_doc(field).c_str());
    }
    // Returned as a frozenset, so callers cannot change the C++ set through it.
    settings
        .def_property_readonly(
            "given", [](const Settings& s) { return py::frozenset(py::cast(s.given)); },
            "Names of the fields set explicitly (kept when a fit adopts the decay's bin width and length).")
        .def(
            "replace",
            [](const Settings& s, py::kwargs fields) {
                // The copy keeps the original's given set, and each field changed here is added to
                // it.
                Settings copy = s;
                for (const auto& [name, value] : fields) set_field(copy, name.cast<std::string>(), value, "Settings");
                return copy;
            },
            "A copy with the fields given here changed (the others, and what was given, kept).")
        .def(
            "to_dict",
            [](const Settings& s) {
                // A dict keeps insertion order, so the keys follow CONFIG_FIELDS.
                py::dict out;
                for (const auto& field : backend::CONFIG_FIELDS)
                    out[py::str(std::string(field.name))] = field_value(s.config, field);
                return out;
            },
            "All 35 fields as a dict, in the table's order.")
        .def(
            "to_json", [](const Settings& s) { return backend::config_preset_text(s.config); },
            "All 35 fields as the JSON object that presets are and velorin-cli fit --config reads "
            "(one field per line, reals in shortest round-trip form).")
        .def_static("_from_json_text", &from_json_text, py::arg("text"), py::arg("source"))
        .def("__eq__", [](const Settings& a, const Settings& b) { return a.config == b.config; })
        .def("__copy__", [](const Settings& s) { return s; })
        .def("__deepcopy__", [](const Settings& s, py::handle) { return s; })
        .def("__repr__", [](const Settings& s) {
            // The fields that differ from the defaults, which is what the reader needs.
            std::string text = "velorin.Settings(";
            // first controls the ", " separator, so no separator comes before the first differing
            // field.
            bool first = true;
            const FitConfig defaults;
            for (const auto& field : backend::CONFIG_FIELDS) {
                // Fields are compared by their printed text. A field set explicitly to its default
                // value is therefore left out, even though it is in given.
                if (value_text(s.config, field) == value_text(defaults, field)) continue;
                text += (first ? "" : ", ") + std::string(field.name) + "=" + value_text(s.config, field);
                first = false;
            }
            return text + ")";
        });
    // __eq__ is defined and instances are mutable, so Settings is made unhashable. Equality looks
    // at config only: two objects with the same values but different given sets compare equal.
    settings.attr("__hash__") = py::none();
}

}  // namespace velorin::python
