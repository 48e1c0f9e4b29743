// Symbolic build instances over Pauli keys, every key width.
#include "pauli/propagator.hpp"
#include "surrogate/build.hpp"

#include "surrogate/build_loop.inl"

VANTOR_INSTANTIATE_SURROGATE_BUILD(PauliAlgebra)
