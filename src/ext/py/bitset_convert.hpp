#pragma once
// Exchange of bit sets with Python as non-negative ints.
//
// Both directions go through the int methods by name (int.from_bytes, and the
// value's own bit_length and to_bytes), so any object offering those methods is
// accepted.  A Python error raised on the way is left set and reported by
// throwing ErrorAlreadySet, unchanged.
#include "core/algebra/bitset.hpp"
#include "ext/py/error.hpp"

namespace vantor::py {

/// The set as a Python int: int.from_bytes(<little-endian words>, "little").
Ref bitset_to_pyint(const Bitset& bits);

/// The set of a Python int (or any object with bit_length and to_bytes):
/// value.to_bytes(ceil(value.bit_length() / 8), "little") read as a bit set.
/// Negative ints fail with the OverflowError of to_bytes.
Bitset bitset_from_pyint(PyObject* value);

}  // namespace vantor::py
