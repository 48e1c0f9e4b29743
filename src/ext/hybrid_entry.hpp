#pragma once
// The module function hybrid_expectation.
#include "ext/py/ref.hpp"

namespace vantor::py {

extern const char* const kHybridExpectationDoc;
PyObject* hybrid_expectation(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);

}  // namespace vantor::py
