#pragma once
// Conversions of Python arguments to C++ values, with the module's messages.
//
// Each converter raises (throws ErrorAlreadySet with the Python error set) on
// failure.  arg() runs a converter for a named parameter or attribute and
// prefixes a TypeError with "argument '<name>': ".
#include "py/error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vantor::py {

/// Python int or __index__ object to u64; OverflowError when negative or >= 2^64.
std::uint64_t to_u64(PyObject* o);
/// As to_u64 for 32 bits: OverflowError "out of range integral type conversion attempted"
/// for any value above 2^32 - 1.
std::uint32_t to_u32(PyObject* o);
/// As to_u64 for a signed 64-bit value.
std::int64_t to_i64(PyObject* o);
/// Anything Python's float conversion of C code accepts (float, __float__, __index__).
double to_f64(PyObject* o);
/// True, False or a NumPy bool; anything else is a TypeError.
bool to_bool(PyObject* o);
/// A Python str, as UTF-8 (file paths and other text arguments).
std::string to_str(PyObject* o);
/// A file path: a Python str without NUL characters (ValueError "embedded null byte",
/// as Python's own file functions), so the name opened is the name given.
std::string to_path(PyObject* o);
/// The items of a sequence that is not a str, in iteration order.  Its length
/// only sizes the result (an error from __len__ is ignored); errors raised
/// while iterating propagate.
std::vector<Ref> to_sequence(PyObject* o);
/// f(item) for each item of to_sequence(o), in order; the items are released
/// in this frame after the last call or the first failure (py/ref.hpp).
template <class F>
void for_each_item(PyObject* o, F&& f) {
    std::vector<Ref> items = to_sequence(o);
    releasing_on_error(
        [&] {
            for (const Ref& item : items) f(item.get());
        },
        items);
    release_refs(items);
}
/// len(o) as a capacity hint: 0 when __len__ fails (the error is cleared),
/// capped so that a huge claimed length reserves little.
std::size_t length_hint(PyObject* o);

/// The type name of o, as used in messages.
std::string type_name(PyObject* o);
/// Raises TypeError "'<type of o>' object cannot be cast as '<expected>'".
[[noreturn]] void raise_cast_error(PyObject* o, const char* expected);
/// Raises TypeError "'<type of o>' object cannot be converted to '<target>'".
[[noreturn]] void raise_conversion_error(PyObject* o, const char* target);

/// Replaces a pending TypeError by one prefixed with "argument '<name>': ", whose
/// cause is the original error.
void prefix_type_error(const char* name);

/// Runs conv(o) and prefixes a TypeError with the parameter name.
template <class F>
auto arg(const char* name, PyObject* o, F&& conv) -> decltype(conv(o)) {
    try {
        return conv(o);
    } catch (const ErrorAlreadySet&) {
        prefix_type_error(name);
        throw;
    }
}

/// Python int (new reference) from u64 / i64 / double / bool / str.
Ref new_int(std::uint64_t v);
Ref new_int_signed(std::int64_t v);
/// Python int of an unsigned 128-bit value, exactly.
Ref new_int_u128(unsigned __int128 v);
Ref new_float(double v);
Ref new_bool(bool v);
Ref new_str(const std::string& s);

}  // namespace vantor::py
