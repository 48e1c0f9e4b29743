#pragma once
// Python face of surrogate models: PauliSurrogateModel and
// MajoranaSurrogateModel share one implementation and differ in their names
// and docstrings.  Included by Python-layer files only.
#include "py/classes.hpp"
#include "surrogate/model.hpp"

namespace vantor::py {

/// A new object of class id (PauliSurrogateModel or MajoranaSurrogateModel)
/// owning model; the model is released when the allocation fails.
Ref new_surrogate_model_object(ClassId id, SurrogateModel model);

}  // namespace vantor::py
