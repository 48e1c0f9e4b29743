#pragma once
// The Python face of the Majorana algebra as other files use it: building,
// borrowing and wrapping MajoranaMonomial values.
#include "majorana/majorana_monomial.hpp"
#include "py/borrowed.hpp"

namespace vantor::py {

/// A new MajoranaMonomial object (of `type`, the class or a subtype) owning value.
Ref new_majorana_monomial_object(MajoranaMonomial value, PyTypeObject* type);
/// A new object of the MajoranaMonomial class owning value.
Ref new_majorana_monomial_object(MajoranaMonomial value);
/// Shared access to o's value; TypeError "... cannot be cast as
/// 'MajoranaMonomial'" for other types.
Shared<MajoranaMonomial> borrow_majorana_monomial(PyObject* o);
/// A copy of o's value (borrowed shared for the copy only).
MajoranaMonomial extract_majorana_monomial(PyObject* o);

}  // namespace vantor::py
