#pragma once
// The type definitions that each class's own *_py.cpp file provides.
// A class is plugged into the module by declaring its definer here and
// naming it in the registration table of module.cpp.
#include "ext/py/classes.hpp"

namespace vantor::py {

// (Definers are added here as classes land, e.g. ClassDef define_pauli_string();)
ClassDef define_majorana_monomial();
ClassDef define_majorana_term_sum();
ClassDef define_majorana_term_streamer();
ClassDef define_pauli_string();
ClassDef define_pauli_term_sum();
ClassDef define_pauli_term_streamer();
ClassDef define_truncation_policy();
ClassDef define_uniform_noise_model();
ClassDef define_gate_noise_model();
ClassDef define_native_noise_model();
ClassDef define_pauli_propagator();
ClassDef define_propagation_result();
ClassDef define_logger();
ClassDef define_frequency_truncator();
ClassDef define_coefficient_truncator();
ClassDef define_weight_truncator();
ClassDef define_term_budget();
ClassDef define_native_truncator();
ClassDef define_simplify();

}  // namespace vantor::py
