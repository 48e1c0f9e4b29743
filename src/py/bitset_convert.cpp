#include "py/bitset_convert.hpp"

#include "py/convert.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantor::py {

Ref bitset_to_pyint(const Bitset& bits) {
    std::vector<std::uint8_t> bytes = bits.to_le_bytes();
    Ref data = checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<Py_ssize_t>(bytes.size())));
    Ref builtins = checked(PyImport_ImportModule("builtins"));
    Ref int_type = checked(PyObject_GetAttrString(builtins.get(), "int"));
    Ref order = checked(PyUnicode_FromString("little"));
    Ref method = checked(PyUnicode_FromString("from_bytes"));
    return checked(PyObject_CallMethodObjArgs(int_type.get(), method.get(), data.get(), order.get(), nullptr));
}

Bitset bitset_from_pyint(PyObject* value) {
    // The integer behind the value: an exact int for ints, bools, NumPy
    // integers and any other object with __index__; every other type fails
    // here with the index conversion's TypeError.
    Ref index = checked(PyNumber_Index(value));
    Ref length = checked(PyObject_CallMethod(index.get(), "bit_length", nullptr));
    std::uint64_t n = to_u64(length.get());
    std::uint64_t byte_count = n / 8 + (n % 8 != 0 ? 1 : 0);
    Ref count = new_int(byte_count);
    Ref order = checked(PyUnicode_FromString("little"));
    Ref method = checked(PyUnicode_FromString("to_bytes"));
    // A negative int fails here with the OverflowError of int.to_bytes.
    Ref bytes = checked(PyObject_CallMethodObjArgs(index.get(), method.get(), count.get(), order.get(), nullptr));
    if (!PyBytes_Check(bytes.get())) raise_conversion_error(bytes.get(), "PyBytes");
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
    return Bitset::from_le_bytes({data, static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))});
}

}  // namespace vantor::py
