// Engine instances: PauliAlgebra with double coefficients, every key width.
#include "core/engine/engine_instances.inl"

VANTOR_INSTANTIATE_ENGINE(PauliAlgebra, double)
