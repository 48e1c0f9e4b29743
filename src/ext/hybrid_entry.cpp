// hybrid_expectation until the matrix-product-state evaluation is built:
// it parses its arguments and reports that the entry is not available.
#include "ext/hybrid_entry.hpp"

#include "ext/py/args.hpp"

namespace vantor::py {

const char* const kHybridExpectationDoc = "hybrid_expectation(observable, mps_arrays)\n--\n\n";

PyObject* hybrid_expectation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        static const Param params[] = {{"observable"}, {"mps_arrays"}};
        parse("hybrid_expectation", params, args, nargs, kwnames);
        raise(PyExc_NotImplementedError, "hybrid_expectation is not available in this build");
    });
}

}  // namespace vantor::py
