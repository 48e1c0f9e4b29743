#pragma once
// Python face of PropagationResult.  Included by Python-layer files only.
#include "core/run/propagation_result.hpp"
#include "py/classes.hpp"

namespace vantor::py {

/// A new PropagationResult object owning value (dropped on failure).
Ref make_propagation_result(PropagationResult value);

}  // namespace vantor::py
