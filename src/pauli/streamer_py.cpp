// Python class PauliTermStreamer: a single pass over a term file of Pauli keys.
#include "py/class_defs.hpp"
#include "pauli/term_sum_py.hpp"
#include "pauli/term_sum_traits_py.hpp"

namespace vantor::py {

const char* const PauliSumTraits::doc_streamer_from_file =
    "from_file(path)\n--\n\n"
    "Open a gzip-compressed binary file for lazy streaming.\n\n"
    "Arguments:\n"
    "    path: Path to a file written by `PauliTermSum.save()`.";

ClassDef define_pauli_term_streamer() { return TermStreamerClass<PauliSumTraits>::define(); }

}  // namespace vantor::py
