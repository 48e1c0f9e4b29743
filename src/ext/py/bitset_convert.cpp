/*
 * Converts a Bitset to and from a Python int through little-endian byte strings. bitset_to_pyint
 * passes the set's bytes to int.from_bytes. bitset_from_pyint sizes a to_bytes call from
 * bit_length, then reads whatever that call returned into bytes for Bitset::from_le_bytes. Every
 * Python call's result goes through checked, so a failing step leaves its Python error set and
 * unwinds at once.
 */
#include "ext/py/bitset_convert.hpp"

#include "ext/py/convert.hpp"

#include <cstdint>
#include <vector>

namespace vantor::py {

Ref bitset_to_pyint(const Bitset& bits) {
    std::vector<std::uint8_t> bytes = bits.to_le_bytes();
    Ref data = checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<Py_ssize_t>(bytes.size())));
    // int is looked up on the builtins module on every call; nothing is cached between
    // conversions.
    Ref builtins = checked(PyImport_ImportModule("builtins"));
    Ref int_type = checked(PyObject_GetAttrString(builtins.get(), "int"));
    Ref order = checked(PyUnicode_FromString("little"));
    Ref method = checked(PyUnicode_FromString("from_bytes"));
    return checked(PyObject_CallMethodObjArgs(int_type.get(), method.get(), data.get(), order.get(), nullptr));
}

namespace {

// The bytes of a to_bytes result: bytes and bytearray copied, any other
// non-str sequence read item by item as ints in 0 ... 255.
std::vector<std::uint8_t> read_byte_string(PyObject* o) {
    if (PyBytes_Check(o)) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
        return {p, p + PyBytes_GET_SIZE(o)};
    }
    if (PyByteArray_Check(o)) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
        return {p, p + PyByteArray_GET_SIZE(o)};
    }
    // A str is a sequence too, so it is refused here with its own message before the generic
    // item-by-item path can see it.
    if (PyUnicode_Check(o)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(o)) raise_conversion_error(o, "Sequence");
    Py_ssize_t n = PySequence_Size(o);
    // PySequence_Size reports failure as -1 with the Python error already set.
    if (n < 0) throw ErrorAlreadySet{};
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = checked(PySequence_GetItem(o, i));
        std::uint64_t v = to_u64(item.get());
        // Each item must fit one byte: 255 is kept, while 256 fails with OverflowError and
        // abandons the whole read.
        if (v > 0xff) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

}  // namespace

Bitset bitset_from_pyint(PyObject* value) {
    Ref length = checked(PyObject_CallMethod(value, "bit_length", nullptr));
    std::uint64_t n = to_u64(length.get());
    // Rounds the bit count up to whole bytes: bit_length 9 gives 9 / 8 = 1 plus 1 for the
    // remainder, so 2 bytes; bit_length 16 gives exactly 2; the int 0 has bit_length 0 and asks
    // to_bytes for 0 bytes.
    std::uint64_t byte_count = n / 8 + (n % 8 != 0 ? 1 : 0);
    Ref count = new_int(byte_count);
    Ref order = checked(PyUnicode_FromString("little"));
    Ref method = checked(PyUnicode_FromString("to_bytes"));
    Ref bytes = checked(PyObject_CallMethodObjArgs(value, method.get(), count.get(), order.get(), nullptr));
    std::vector<std::uint8_t> data = read_byte_string(bytes.get());
    return Bitset::from_le_bytes(data);
}

}  // namespace vantor::py
