// Engine instances over Majorana keys with float coefficients, every key width.
#include "majorana/engine.hpp"

#include "core/engine/engine_instances.inl"

VANTOR_INSTANTIATE_ENGINE(MajoranaAlgebra, float)
