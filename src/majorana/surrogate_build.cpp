// Symbolic build instances over Majorana keys, every key width.
#include "majorana/propagator.hpp"
#include "surrogate/build.hpp"

#include "surrogate/build_loop.inl"

VANTOR_INSTANTIATE_SURROGATE_BUILD(MajoranaAlgebra)
