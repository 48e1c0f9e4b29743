// Python classes PauliTermSum and PauliTermStreamer: the shared term-sum
// classes (ext/term_sum_class.hpp) on Pauli keys.
#include "pauli/binding_py.hpp"

#include "ext/term_sum_class.hpp"
#include "py/class_defs.hpp"

namespace vantor::py {
namespace {

/// What the shared term-sum classes need of the Pauli algebra.
struct PauliSumTraits {
    using Key = PauliString;
    // Class ids the shared term-sum code uses for the Python sum class and its streamer.
    static constexpr ClassId sum_id = ClassId::PauliTermSum;
    static constexpr ClassId streamer_id = ClassId::PauliTermStreamer;
    static constexpr Name sum_name{"PauliTermSum"};
    static constexpr Name streamer_name{"PauliTermStreamer"};
    // Tags the shared classes with the Pauli algebra; no parity prefix function is supplied for
    // Pauli keys.
    static constexpr KeyAlgebra algebra = KeyAlgebra::pauli;
    static constexpr ModeParityPrefix parity_prefix = nullptr;
    static constexpr bool plane_arrays = true;

    // Key conversion hooks. extract_key returns a copy of the value, borrow_key holds shared
    // access for the borrow's scope, and new_key_object wraps a key in a new PauliString object.
    static PauliString extract_key(PyObject* o) { return extract_pauli_string(o); }
    static Shared<PauliString> borrow_key(PyObject* o) { return borrow_pauli_string(o); }
    static Ref new_key_object(PauliString k) { return new_pauli_string_object(std::move(k)); }
    // Delegates to pauli_string_from_bytes: the bytes are the x plane followed by the z plane,
    // each mask_byte_count(n) bytes long. A shorter key raises ValueError.
    static PauliString key_from_bytes(std::span<const std::uint8_t> key, std::uint64_t n) {
        return pauli_string_from_bytes(key, n);
    }
    // Applied before the rows of a store are saved; the rules it checks live in
    // check_pauli_rows_savable.
    static void check_savable(const DtypedStore& store) { check_pauli_rows_savable(store); }

    // Each doc string starts with a "name(args)\n--\n\n" header, the CPython convention that lets
    // the first line serve as the text signature.
    static constexpr const char* doc_class =
        "PauliTermSum(terms=None, dtype=None)\n--\n\n"
        "A mutable, weighted sum of Pauli strings with real coefficients.\n\n"
        "Arguments:\n"
        "    terms: Optional initial mapping of PauliString to real coefficient.\n"
        "    dtype: Coefficient precision, \"float64\" (default) or \"float32\".";
    static constexpr const char* doc_add =
        "add($self, term, coeff)\n--\n\n"
        "Add *coeff* x *term* to the sum, accumulating if the monomial is already present.";
    // Carries only the signature header and no description text.
    static constexpr const char* doc_truncate = "truncate($self, policy)\n--\n\n";
    static constexpr const char* doc_merge_from_file =
        "merge_from_file($self, streamer)\n--\n\n"
        "Stream terms from a file and merge them into this sum one at a time,\n"
        "accumulating coefficients for strings already present. The file is\n"
        "always f64; values are cast down if this sum is float32.\n\n"
        "Arguments:\n"
        "    streamer: A PauliTermStreamer opened with PauliTermStreamer.from_file().";
    static constexpr const char* doc_from_file =
        "from_file(path)\n--\n\n"
        "Load a PauliTermSum from a gzip-compressed binary file saved by `propagate` or\n"
        "`expectation_value`. Always loads as float64 (the file format's precision).\n\n"
        "Arguments:\n"
        "    path: Path to the file written by the `filename` parameter.";
    static constexpr const char* doc_streamer_from_file =
        "from_file(path)\n--\n\n"
        "Open a gzip-compressed binary file for lazy streaming.\n\n"
        "Arguments:\n"
        "    path: Path to a file written by `PauliTermSum.save()`.";
};

using PauliSumClass = TermSumClass<PauliSumTraits>;

}  // namespace

// Goes through the shared class, so wrong types and borrow conflicts raise the errors declared for
// this function.
Shared<PauliTermSumValue> borrow_pauli_term_sum(PyObject* o) { return PauliSumClass::borrow(o); }

// Builds the PauliTermSum definition from the traits above; define_pauli_term_streamer does the
// same for the streamer.
ClassDef define_pauli_term_sum() { return PauliSumClass::define(); }

ClassDef define_pauli_term_streamer() { return TermStreamerClass<PauliSumTraits>::define(); }

}  // namespace vantor::py
