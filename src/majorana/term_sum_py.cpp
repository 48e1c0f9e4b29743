// Python class MajoranaTermSum: the shared term-sum class on Majorana keys.
#include "majorana/term_sum_traits_py.hpp"

#include "py/class_defs.hpp"

namespace vantor::py {

// Each docstring starts with a signature line followed by "--" and a blank line, the form CPython
// reads as the text signature.
const char* const MajoranaSumTraits::doc_class =
    "MajoranaTermSum(terms=None, dtype=None)\n--\n\n"
    "A mutable, weighted sum of Majorana monomials with real coefficients.\n\n"
    "Arguments:\n"
    "    terms: Optional initial mapping of MajoranaMonomial to real coefficient.\n"
    "    dtype: Coefficient precision, \"float64\" (default) or \"float32\".";
const char* const MajoranaSumTraits::doc_add =
    "add($self, term, coeff)\n--\n\n"
    "Add *coeff* * *term* to the sum, accumulating if the monomial is already present.";
const char* const MajoranaSumTraits::doc_truncate =
    "truncate($self, policy)\n--\n\n"
    "Deduplicate and remove terms according to *policy*.";
// The file holds f64 values, and for a float32 sum they are cast down as they merge.
const char* const MajoranaSumTraits::doc_merge_from_file =
    "merge_from_file($self, streamer)\n--\n\n"
    "Stream terms from a file and merge them into this sum one at a time,\n"
    "accumulating coefficients for monomials already present. The file is\n"
    "always f64; values are cast down if this sum is float32.\n\n"
    "Arguments:\n"
    "    streamer: A MajoranaTermStreamer opened with MajoranaTermStreamer.from_file().";
// from_file always yields a float64 sum, whatever dtype the saved sum had.
const char* const MajoranaSumTraits::doc_from_file =
    "from_file(path)\n--\n\n"
    "Load a MajoranaTermSum from a gzip-compressed binary file saved by `propagate` or\n"
    "`expectation_value`. Always loads as float64 (the file format's precision).\n\n"
    "Arguments:\n"
    "    path: Path to the file written by the `filename` parameter.";

using MajoranaSumClass = TermSumClass<MajoranaSumTraits>;

// The shared TermSumClass template builds the Python class, with MajoranaSumTraits supplying the
// key conversions, the class ids and names, the savability check and these docstrings.
ClassDef define_majorana_term_sum() { return MajoranaSumClass::define(); }

}  // namespace vantor::py
