#pragma once
// Python face of the surrogate truncation settings.  Included by Python-layer
// files only.
#include "core/policy/truncators.hpp"
#include "py/classes.hpp"

namespace vantor::py {

/// The `truncation` argument of the surrogate propagators as a truncator
/// list: null or None the empty list; a FrequencyTruncationPolicy its
/// entries (decompose_frequency_policy); anything else as parse_truncation
/// reads it.  Removes and refuses no kind (Native entries included).
TruncatorList extract_surrogate_truncation(PyObject* truncation);

/// The truncator list of a surrogate propagator: extract_surrogate_truncation,
/// refusing a Native entry with ValueError kNumericalOnlyTruncatorMessage.
TruncatorList checked_surrogate_truncation(PyObject* truncation);

}  // namespace vantor::py
