// Python class PauliTermSum: the shared term-sum class on Pauli keys.
#include "pauli/term_sum_py.hpp"
#include "pauli/term_sum_traits_py.hpp"

#include "py/class_defs.hpp"

namespace vantor::py {

// CPython reads the text before "\n--\n\n" as the method's signature and the rest as its
// docstring; each string in this file keeps that layout.
const char* const PauliSumTraits::doc_class =
    "PauliTermSum(terms=None, dtype=None)\n--\n\n"
    "A mutable, weighted sum of Pauli strings with real coefficients.\n\n"
    "Arguments:\n"
    "    terms: Optional initial mapping of PauliString to real coefficient.\n"
    "    dtype: Coefficient precision, \"float64\" (default) or \"float32\".";
// Same signature-then-body layout as doc_class, with $self marking the receiver so it is left out
// of the shown signature.
const char* const PauliSumTraits::doc_add =
    "add($self, term, coeff)\n--\n\n"
    "Add *coeff* x *term* to the sum, accumulating if the monomial is already present.";
// Only the signature part is present, so the docstring body after the separator is empty.
const char* const PauliSumTraits::doc_truncate = "truncate($self, policy)\n--\n\n";
const char* const PauliSumTraits::doc_merge_from_file =
    "merge_from_file($self, streamer)\n--\n\n"
    "Stream terms from a file and merge them into this sum one at a time,\n"
    "accumulating coefficients for strings already present. The file is\n"
    "always f64; values are cast down if this sum is float32.\n\n"
    "Arguments:\n"
    "    streamer: A PauliTermStreamer opened with PauliTermStreamer.from_file().";
const char* const PauliSumTraits::doc_from_file =
    "from_file(path)\n--\n\n"
    "Load a PauliTermSum from a gzip-compressed binary file saved by `propagate` or\n"
    "`expectation_value`. Always loads as float64 (the file format's precision).\n\n"
    "Arguments:\n"
    "    path: Path to the file written by the `filename` parameter.";

using PauliSumClass = TermSumClass<PauliSumTraits>;

// A plain out-of-line function over the class template's borrow, so other files reach it through
// term_sum_py.hpp alone.
Shared<PauliTermSumValue> borrow_pauli_term_sum(PyObject* o) { return PauliSumClass::borrow(o); }

// The class definition comes from TermSumClass filled in with PauliSumTraits' names, ids and
// docstrings.
ClassDef define_pauli_term_sum() { return PauliSumClass::define(); }

}  // namespace vantor::py
