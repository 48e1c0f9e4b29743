#pragma once
// Extern declarations of the engine's explicit instances for one algebra and
// coefficient type at every key width.  Each algebra's engine header expands
// VANTOR_DECLARE_ENGINE for itself; its engine_*.cpp defines the rotation step
// and layer passes (engine_instances.inl), its run TUs the result passes.
#include "core/engine/engine_common.hpp"
#include "core/engine/passes.hpp"
#include "core/engine/readout.hpp"
#include "core/engine/rotate.hpp"

#define VANTOR_EXTERN_ENGINE(A, C, W)                      \
    extern template struct vantor::RotationStep<A, C, W>; \
    extern template struct vantor::LayerPasses<A, C, W>;  \
    extern template struct vantor::ResultPasses<A, C, W>;
#define VANTOR_DECLARE_ENGINE(ALGEBRA, COEFF) VANTOR_ENGINE_WIDTHS(VANTOR_EXTERN_ENGINE, ALGEBRA, COEFF)
