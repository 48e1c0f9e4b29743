// Python classes MajoranaTermSum and MajoranaTermStreamer: the shared
// term-sum classes (ext/term_sum_class.hpp) on Majorana keys.
#include "majorana/binding_py.hpp"

#include "ext/term_sum_class.hpp"
#include "majorana/parity.hpp"
#include "majorana/term_sum.hpp"
#include "py/class_defs.hpp"

namespace vantor::py {
namespace {

/// What the shared term-sum classes need of the Majorana algebra.
struct MajoranaSumTraits {
    using Key = MajoranaMonomial;
    // The traits struct has only static members. The shared templates read these ids, names and
    // hooks at compile time to build the two Majorana classes.
    static constexpr ClassId sum_id = ClassId::MajoranaTermSum;
    static constexpr ClassId streamer_id = ClassId::MajoranaTermStreamer;
    static constexpr Name sum_name{"MajoranaTermSum"};
    static constexpr Name streamer_name{"MajoranaTermStreamer"};
    // Selects the Majorana branch of the shared key handling. parity_prefix passes the shared
    // classes the prefix routine from majorana/parity.hpp.
    static constexpr KeyAlgebra algebra = KeyAlgebra::majorana;
    static constexpr ModeParityPrefix parity_prefix = mode_parity_prefix;

    // extract_key yields a copy of the Python key and borrow_key gives shared access to it.
    // new_key_object moves a native key into a new Python MajoranaMonomial.
    static MajoranaMonomial extract_key(PyObject* o) { return extract_majorana_monomial(o); }
    static Shared<MajoranaMonomial> borrow_key(PyObject* o) { return borrow_majorana_monomial(o); }
    static Ref new_key_object(MajoranaMonomial k) { return new_majorana_monomial_object(std::move(k)); }
    // File keys are rebuilt through majorana_monomial_new, so prefix, weight and
    // number-preservation flag are recomputed from the little-endian mode bytes for mode count n
    // rather than read from the file. An n above kMaxMajoranaModes raises ValueError.
    static MajoranaMonomial key_from_bytes(std::span<const std::uint8_t> key, std::uint64_t n) {
        return majorana_monomial_from_bytes(key, n);
    }
    /// The file keeps only the modes below the sum's mode count.
    static void check_savable(const DtypedStore& store) { check_majorana_rows_savable(store); }

    // Each docstring opens with a signature line and a "--" separator, the layout CPython reads as
    // __text_signature__ for help() and inspect.
    static constexpr const char* doc_class =
        "MajoranaTermSum(terms=None, dtype=None)\n--\n\n"
        "A mutable, weighted sum of Majorana monomials with real coefficients.\n\n"
        "Arguments:\n"
        "    terms: Optional initial mapping of MajoranaMonomial to real coefficient.\n"
        "    dtype: Coefficient precision, \"float64\" (default) or \"float32\".";
    static constexpr const char* doc_add =
        "add($self, term, coeff)\n--\n\n"
        "Add *coeff* * *term* to the sum, accumulating if the monomial is already present.";
    static constexpr const char* doc_truncate =
        "truncate($self, policy)\n--\n\n"
        "Deduplicate and remove terms according to *policy*.";
    static constexpr const char* doc_merge_from_file =
        "merge_from_file($self, streamer)\n--\n\n"
        "Stream terms from a file and merge them into this sum one at a time,\n"
        "accumulating coefficients for monomials already present. The file is\n"
        "always f64; values are cast down if this sum is float32.\n\n"
        "Arguments:\n"
        "    streamer: A MajoranaTermStreamer opened with MajoranaTermStreamer.from_file().";
    static constexpr const char* doc_from_file =
        "from_file(path)\n--\n\n"
        "Load a MajoranaTermSum from a gzip-compressed binary file saved by `propagate` or\n"
        "`expectation_value`. Always loads as float64 (the file format's precision).\n\n"
        "Arguments:\n"
        "    path: Path to the file written by the `filename` parameter.";
    static constexpr const char* doc_streamer_from_file =
        "from_file(path)\n--\n\n"
        "Open a gzip-compressed binary file for lazy streaming.\n\n"
        "Arguments:\n"
        "    path: Path to a file written by `MajoranaTermSum.save()`.";
};

}  // namespace

// Both definitions instantiate the shared templates with the same traits, so the sum and its
// streamer agree on key type, names and byte layout.
ClassDef define_majorana_term_sum() { return TermSumClass<MajoranaSumTraits>::define(); }

ClassDef define_majorana_term_streamer() { return TermStreamerClass<MajoranaSumTraits>::define(); }

}  // namespace vantor::py
