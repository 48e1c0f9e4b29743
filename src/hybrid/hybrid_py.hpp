#pragma once
// The module function hybrid_expectation.
#include "py/binding.hpp"

namespace vantor::py {

extern const char* const kHybridExpectationDoc;
/// hybrid_expectation(observable, mps_arrays) -> float.
PyObject* hybrid_expectation(const Call& c);

}  // namespace vantor::py
