// Pauli run instances with float64 coefficients, every key width.
#include "core/engine/readout.inl"
#include "core/engine/run_loop.inl"
#include "pauli/engine.hpp"
#include "pauli/propagator.hpp"

#define VANTOR_DEFINE_PAULI_RUN(A, C, W)   \
    template struct vantor::ResultPasses<A, C, W>; \
    template struct vantor::RunLoop<A, C, W>;
VANTOR_ENGINE_WIDTHS(VANTOR_DEFINE_PAULI_RUN, vantor::PauliAlgebra, double)
