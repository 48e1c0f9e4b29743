#pragma once
// The type definitions that each class's own *_py.cpp file provides, declared
// from the class list (VANTOR_CLASSES in py/classes.hpp): a class is
// plugged into the module by adding it to that list and defining its definer.
#include "py/classes.hpp"

namespace vantor::py {

#define VANTOR_DECLARE_DEFINER(name, definer, flags) ClassDef definer();
VANTOR_CLASSES(VANTOR_DECLARE_DEFINER)
#undef VANTOR_DECLARE_DEFINER

}  // namespace vantor::py
