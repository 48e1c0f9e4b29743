// Engine instances over Pauli keys with double coefficients, every key width.
#include "pauli/engine.hpp"

#include "core/engine/engine_instances.inl"

VANTOR_INSTANTIATE_ENGINE(PauliAlgebra, double)
