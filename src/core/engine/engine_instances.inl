#pragma once
// Explicit instantiation of the engine templates for one algebra and
// coefficient type at every key width; each algebra's engine_*.cpp expands it
// once, after its engine header (the algebra's hooks and extern declarations).
#include "core/engine/passes.inl"
#include "core/engine/rotate.inl"

#define VANTOR_DEFINE_ENGINE(A, C, W)      \
    template struct vantor::RotationStep<A, C, W>; \
    template struct vantor::LayerPasses<A, C, W>;
#define VANTOR_INSTANTIATE_ENGINE(ALGEBRA, COEFF) VANTOR_ENGINE_WIDTHS(VANTOR_DEFINE_ENGINE, vantor::ALGEBRA, COEFF)
