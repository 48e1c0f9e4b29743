#pragma once
// The type definitions that each class's own *_py.cpp file provides.
// A class is plugged into the module by declaring its definer here and
// naming it in the registration table of module.cpp.
#include "ext/py/classes.hpp"

namespace vantor::py {

// (Definers are added here as classes land, e.g. ClassDef define_pauli_string();)
ClassDef define_pauli_string();

}  // namespace vantor::py
