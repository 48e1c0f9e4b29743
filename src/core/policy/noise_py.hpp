#pragma once
// Python face of the noise models: resolution of a propagator's noise object
// into the form a run applies.  Included by Python-layer files only.
#include "core/policy/noise.hpp"
#include "py/classes.hpp"

#include <optional>

namespace vantor::py {

/// Resolves a noise object (null or None = no noise) for one run of n_units
/// qubits or sites: a UniformNoiseModel gives its weight table; a
/// NativeNoiseModel a per-term handle (depends has value 1), a per-layer
/// handle (depends 2) or its weight table (depends 0); any other object with
/// a `damping_factor_term` attribute a per-term callback; any other object a
/// table from damping_factor(w, 0).  Exceptions of the object propagate.
std::optional<ResolvedNoise> resolve_noise(PyObject* noise, std::uint64_t n_units,
                                           std::uint32_t basis_kind);

/// The damping rate of a UniformNoiseModel (or subclass instance), read under
/// a shared borrow; nullopt when o is not one.
std::optional<double> check_uniform_noise_model(PyObject* o);

}  // namespace vantor::py
