// Pauli run instances with float32 coefficients, every key width.
#include "pauli/engine.hpp"
#include "pauli/propagator.hpp"

#include "core/engine/run_instances.inl"

VANTOR_INSTANTIATE_RUN(PauliAlgebra, float)
