#pragma once
// Exchange of bit sets with Python as non-negative ints.
//
// Both directions go through the int methods by name (int.from_bytes, and
// bit_length and to_bytes of the value's integer).  A value is taken through
// its __index__, so NumPy integers and other integer-like objects are
// accepted.  A Python error raised on the way is left set and reported by
// throwing ErrorAlreadySet, unchanged.
#include "core/algebra/bitset.hpp"
#include "py/error.hpp"

namespace vantor::py {

/// The set as a Python int: int.from_bytes(<little-endian words>, "little").
Ref bitset_to_pyint(const Bitset& bits);

/// The set of a Python int or any object with __index__: i = operator.index(value),
/// then i.to_bytes(ceil(i.bit_length() / 8), "little") read as a bit set.
/// Other types (float, None, str) fail with the TypeError of the index
/// conversion ("'float' object cannot be interpreted as an integer"); negative
/// values with the OverflowError of to_bytes.  Callers name their argument with
/// arg(), as for every other integer argument.
Bitset bitset_from_pyint(PyObject* value);

}  // namespace vantor::py
