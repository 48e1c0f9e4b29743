// hybrid_expectation until the matrix-product-state evaluation is built:
// it parses its arguments and reports that the entry is not available.
#include "ext/hybrid_entry.hpp"

namespace vantor::py {

const char* const kHybridExpectationDoc = "hybrid_expectation(observable, mps_arrays)\n--\n\n";

PyObject* hybrid_expectation(const Call& c) {
    c.parse({{"observable"}, {"mps_arrays"}});
    raise(PyExc_NotImplementedError, "hybrid_expectation is not available in this build");
}

}  // namespace vantor::py
