// Majorana run instances with float32 coefficients, every key width.
#include "majorana/engine.hpp"
#include "majorana/propagator.hpp"

#include "core/engine/run_instances.inl"

VANTOR_INSTANTIATE_RUN(MajoranaAlgebra, float)
