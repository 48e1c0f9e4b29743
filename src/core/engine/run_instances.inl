#pragma once
// Explicit instantiation of the run (run loop and result passes) for one
// algebra and coefficient type at every key width; each algebra's run TU
// (propagator_f64.cpp, propagator_f32.cpp) expands it once, after the
// algebra's run header (OperatorTraits and extern declarations).
#include "core/engine/readout.inl"
#include "core/engine/run_loop.inl"

#define VANTOR_DEFINE_RUN(A, C, W)                 \
    template struct vantor::ResultPasses<A, C, W>; \
    template class vantor::RunLoop<A, C, W>;
#define VANTOR_INSTANTIATE_RUN(ALGEBRA, COEFF) VANTOR_ENGINE_WIDTHS(VANTOR_DEFINE_RUN, vantor::ALGEBRA, COEFF)
