#pragma once
// The engine over Majorana keys: the extern declarations of its instances, defined
// in engine_f64.cpp and engine_f32.cpp (rotation step, layer passes) and in
// the run TUs (result passes).  The scan's hook sits beside the policy.
#include "core/engine/engine_instances.hpp"
#include "majorana/algebra.hpp"

VANTOR_DECLARE_ENGINE(vantor::MajoranaAlgebra, double)
VANTOR_DECLARE_ENGINE(vantor::MajoranaAlgebra, float)
