// SPDX-License-Identifier: MIT
// velorin.simulate: the simulator of `velorin-cli simulate` (core/decay_simulation.h),
// returning the arrays instead of writing files.
#include <pybind11/stl.h>

#include "core/decay_simulation.h"
#include "python/bindings.h"

namespace velorin::python {

namespace {

// Keeps the settings that were used next to their outputs, so the truth property reports exactly
// what produced the counts.
struct Simulation {
    core::DecaySimulationSettings settings;
    core::SimulatedRecord record;
    core::DecayModel model;
};

// pybind11's STL casters turn the vector settings into Python lists and the rest into Python
// scalars.
py::dict truth_dict(const core::DecaySimulationSettings& s) {
    py::dict d;
    d["lifetimes_ns"] = s.lifetimes_ns;
    d["fractions"] = s.fractions;
    d["bin_width_ns"] = s.bin_width_ns;
    d["bins"] = s.bins;
    d["peak_counts"] = s.peak_counts;
    d["background"] = s.background;
    d["irf_fwhm_ns"] = s.irf_fwhm_ns;
    d["irf_position_ns"] = s.irf_position_ns;
    d["seed"] = s.seed;
    return d;
}

}  // namespace

void register_simulation(py::module_& m) {
    py::class_<Simulation>(m, "Simulation",
                           "A simulated record with its truth: noisy decay and IRF counts (whole numbers as "
                           "float64, counts per bin), the noise-free model, and the settings that made them.")
        .def_property_readonly("decay", [](py::object self) {
            // The property takes the Python object rather than a C++ reference, because
            // readonly_view is handed self alongside the counts.
            return readonly_view(self.cast<const Simulation&>().record.decay, self);
        }, "Noisy decay counts per bin.")
        .def_property_readonly("irf", [](py::object self) {
            return readonly_view(self.cast<const Simulation&>().record.irf, self);
        }, "Noisy IRF counts per bin.")
        .def_property_readonly("expected_decay", [](py::object self) {
            return readonly_view(self.cast<const Simulation&>().model.decay, self);
        }, "Noise-free decay: background + the components, counts per bin.")
        .def_property_readonly("expected_irf", [](py::object self) {
            return readonly_view(self.cast<const Simulation&>().model.irf, self);
        }, "Noise-free IRF, counts per bin.")
        .def_property_readonly("components", [](const Simulation& s) {
            py::list out;
            // Each access builds a new list of fresh arrays, one per lifetime.
            for (const auto& c : s.model.components) out.append(array_copy(c));
            return out;
        }, "Noise-free signal of each lifetime (no background), counts per bin, one array per lifetime.")
        .def_property_readonly("bin_width_ns", [](const Simulation& s) { return s.settings.bin_width_ns; },
                               "Bin width in ns.")
        .def_property_readonly("truth", [](const Simulation& s) { return truth_dict(s.settings); },
                               "The simulation's settings: lifetimes (ns), photon fractions, bins, peak counts, "
                               "background (counts per bin), IRF FWHM and position (ns), seed.")
        .def("__repr__", [](const Simulation& s) {
            // With the defaults this prints "<velorin.Simulation 65536 bins, lifetimes [0.4, 3.2]
            // ns>", the lifetimes being the repr of the list pybind11 casts from the vector.
            return "<velorin.Simulation " + std::to_string(s.settings.bins) + " bins, lifetimes " +
                   py::repr(py::cast(s.settings.lifetimes_ns)).cast<std::string>() + " ns>";
        });

    // Every argument is keyword-only (py::kw_only), and the defaults listed below mirror those of
    // the CLI.
    m.def(
        "simulate",
        [](std::vector<double> lifetimes_ns, std::optional<std::vector<double>> fractions, double bin_width_ns,
           std::int64_t bins, double peak_counts, double background, double irf_fwhm_ns, double irf_position_ns,
           std::uint64_t seed) {
            core::DecaySimulationSettings s;
            // As velorin-cli simulate: without fractions, the default pair keeps 0.6 / 0.4
            // and any other lifetimes share the photons equally.
            const bool default_lifetimes = lifetimes_ns == s.lifetimes_ns;
            // The lifetimes are moved in only after the comparison with the struct's default
            // lifetimes, which must see the original values.
            s.lifetimes_ns = std::move(lifetimes_ns);
            // Given fractions are taken as they are, with no check in this function. Without
            // fractions, e.g. three lifetimes get 1/3 each, while the default pair keeps the
            // struct's own fractions. An empty list assigns zero entries, so the 1/0 is never
            // stored.
            if (fractions) s.fractions = std::move(*fractions);
            else if (!default_lifetimes)
                s.fractions.assign(s.lifetimes_ns.size(), 1.0 / static_cast<double>(s.lifetimes_ns.size()));
            s.bin_width_ns = bin_width_ns;
            s.bins = bins;
            s.peak_counts = peak_counts;
            s.background = background;
            s.irf_fwhm_ns = irf_fwhm_ns;
            s.irf_position_ns = irf_position_ns;
            s.seed = seed;
            try {
                // Python objects must not be touched while this guard lives. The Simulation is
                // built from C++ values only and is converted to Python after the lambda returns,
                // when the GIL is held again.
                py::gil_scoped_release unlocked;
                Simulation out{s, core::simulate_decay(s), core::expected_counts(s)};
                return out;
            } catch (...) {
                // The guard is destroyed as the exception leaves the try block, so the handler
                // runs with the GIL held and can raise a Python exception.
                raise_translated(false);
            }
        },
        py::kw_only(), py::arg("lifetimes_ns") = std::vector<double>{0.4, 3.2}, py::arg("fractions") = py::none(),
        py::arg("bin_width_ns") = 0.128, py::arg("bins") = 65536, py::arg("peak_counts") = 10000.0,
        py::arg("background") = 0.2, py::arg("irf_fwhm_ns") = 0.2, py::arg("irf_position_ns") = 25.6,
        py::arg("seed") = 1,
        R"(Simulate a TCSPC decay with known lifetimes and its matching IRF, as velorin-cli simulate does
(the same seed gives the same counts on every platform), and return a velorin.Simulation.

lifetimes_ns: true lifetimes in ns, each > 0.
fractions: photon fraction of each lifetime, summing to 1 (None: 0.6, 0.4 for
  the default lifetimes, else equal shares).
bin_width_ns: ns per bin. bins: record length (2 .. 1048576).
peak_counts: expected counts of the highest bin of the decay and of the IRF,
  background included.
background: expected flat background, counts per bin (use 0 to check a fit
  against the truth).
irf_fwhm_ns: FWHM of the IRF's Gaussian, ns. irf_position_ns: its centre from
  the record start, ns (the decay starts there too: the true IRF offset is 0).
seed: seed of the noise generator.
Raises ValueError naming the first bad setting.)");
}

}  // namespace velorin::python
