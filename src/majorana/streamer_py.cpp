// Python class MajoranaTermStreamer: a single pass over a term file of Majorana keys.
#include "py/class_defs.hpp"
#include "majorana/term_sum_traits_py.hpp"

namespace vantor::py {

const char* const MajoranaSumTraits::doc_streamer_from_file =
    "from_file(path)\n--\n\n"
    "Open a gzip-compressed binary file for lazy streaming.\n\n"
    "Arguments:\n"
    "    path: Path to a file written by `MajoranaTermSum.save()`.";

ClassDef define_majorana_term_streamer() { return TermStreamerClass<MajoranaSumTraits>::define(); }

}  // namespace vantor::py
