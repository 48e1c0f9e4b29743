#pragma once
// The type definitions that each class's own *_py.cpp file provides and the
// method entries of the module functions, declared from the class and
// function lists (VANTOR_CLASSES and VANTOR_FUNCTIONS in py/classes.hpp): a
// class or function is plugged into the module by adding it to its list and
// defining its definer.
#include "py/classes.hpp"

namespace vantor::py {

#define VANTOR_DECLARE_DEFINER(name, definer, flags) ClassDef definer();
VANTOR_CLASSES(VANTOR_DECLARE_DEFINER)
#undef VANTOR_DECLARE_DEFINER

#define VANTOR_DECLARE_FUNCTION(definer) PyMethodDef* definer();
VANTOR_FUNCTIONS(VANTOR_DECLARE_FUNCTION)
#undef VANTOR_DECLARE_FUNCTION

}  // namespace vantor::py
