/*
 * Turns Python argument objects into C++ integers, floats, bools, strings, paths and item lists,
 * and builds Python ints, floats, bools and strs from C++ values. A converter either returns its
 * value or leaves a Python error set and throws ErrorAlreadySet, directly, through raise or
 * through checked. Messages name the offending object's type with type_name, and prefix_type_error
 * rewrites a pending TypeError so that arg() can put the parameter name in front of it.
 */
#include "py/convert.hpp"

#include <cstring>

namespace vantor::py {

std::string type_name(PyObject* o) {
    PyObject* name = PyType_GetName(Py_TYPE(o));
    if (!name) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    // guard owns the new reference from PyType_GetName; s points into that name's buffer, so it is
    // copied into the returned std::string before guard releases the name.
    Ref guard = Ref::steal(name);
    const char* s = PyUnicode_AsUTF8(name);
    if (!s) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    return s;
}

void raise_cast_error(PyObject* o, const char* expected) {
    raise(PyExc_TypeError, "'" + type_name(o) + "' object cannot be cast as '" + expected + "'");
}

void raise_conversion_error(PyObject* o, const char* target) {
    raise(PyExc_TypeError,
          "'" + type_name(o) + "' object cannot be converted to '" + target + "'");
}

std::uint64_t to_u64(PyObject* o) {
    if (PyLong_Check(o)) {
        // A plain int skips the __index__ call. All ones (2^64 - 1) is both a valid result and the
        // error marker, so only a pending error makes it a failure.
        unsigned long long v = PyLong_AsUnsignedLongLong(o);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
        return v;
    }
    Ref idx = checked(PyNumber_Index(o));
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
    return v;
}

std::uint32_t to_u32(PyObject* o) {
    // Read as a signed value with an overflow flag, so that every value above
    // 2^32 - 1 (even one beyond 64 bits) gets the same message.
    Ref idx = PyLong_Check(o) ? Ref::borrow(o) : checked(PyNumber_Index(o));
    int overflow = 0;
    // The overflow flag lets every too-large value fail the same way: 2^32 gives overflow 0 and v
    // = 4294967296, past 0xffffffff, so "out of range"; 2^70 gives overflow 1, the same message;
    // -5 and -2^70 both get the negative message.
    const long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    if (v == -1 && overflow == 0 && PyErr_Occurred()) throw ErrorAlreadySet{};
    if (overflow > 0 || (overflow == 0 && v > 0xffffffffLL))
        raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    if (overflow < 0 || v < 0) raise(PyExc_OverflowError, "can't convert negative int to unsigned");
    return static_cast<std::uint32_t>(v);
}

std::int64_t to_i64(PyObject* o) {
    // Unlike to_u64, ints also go through PyNumber_Index here.
    Ref idx = checked(PyNumber_Index(o));
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return v;
}

double to_f64(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    // -1.0 is a valid float as well as the error marker, so the pending error decides.
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return v;
}

bool to_bool(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    // NumPy booleans: numpy.bool_ (numpy.bool in NumPy 2), recognised by type
    // name and module so that NumPy need not be imported.
    PyTypeObject* t = Py_TYPE(o);
    const char* tp = t->tp_name;
    // Matched by type name only. PyObject_IsTrue gives 1, 0 or -1 on error.
    if (std::strcmp(tp, "numpy.bool_") == 0 || std::strcmp(tp, "numpy.bool") == 0) {
        int r = PyObject_IsTrue(o);
        if (r < 0) throw ErrorAlreadySet{};
        return r == 1;
    }
    raise_conversion_error(o, "PyBool");
}

std::string to_str(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_conversion_error(o, "PyString");
    Py_ssize_t len = 0;
    // len counts UTF-8 bytes, so an embedded NUL is kept in the result, which to_path then
    // rejects.
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    if (!s) throw ErrorAlreadySet{};
    return std::string(s, len);
}

std::size_t length_hint(PyObject* o) {
    // Only a capacity hint: a failing __len__ is ignored, and a huge one does
    // not reserve more than a modest amount up front.
    constexpr Py_ssize_t kMaxReserve = 1 << 16;
    const Py_ssize_t n = PyObject_Length(o);
    if (n < 0) {
        PyErr_Clear();
        return 0;
    }
    // A __len__ of 1,000,000 reserves 65536 slots; the vector still grows past that as items
    // arrive.
    return static_cast<std::size_t>(n < kMaxReserve ? n : kMaxReserve);
}

std::string to_path(PyObject* o) {
    std::string s = to_str(o);
    if (s.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    return s;
}

std::vector<Ref> to_sequence(PyObject* o) {
    // A str is itself a sequence of characters, so it is refused before the sequence check would
    // accept it.
    if (PyUnicode_Check(o)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(o)) raise_conversion_error(o, "Sequence");
    std::vector<Ref> out;
    out.reserve(length_hint(o));
    Ref it = checked(noting_thread_end([o] { return PyObject_GetIter(o); }));
    // Each item is owned by `out` from the moment it is made; the items and
    // the iterator are released in this frame on every path (py/ref.hpp).
    releasing_on_error(
        [&] {
            // Each turn adds an empty slot and then fills it. PyIter_Next gives null both at the
            // end and on error, so the null slot is popped and PyErr_Occurred tells the two apart.
            // Three items make four slots, and the last one is dropped.
            for (;;) {
                out.emplace_back();
                out.back() = Ref::steal(noting_thread_end([&] { return PyIter_Next(it.get()); }));
                if (!out.back()) break;
            }
            out.pop_back();
            if (PyErr_Occurred()) throw ErrorAlreadySet{};
        },
        out, it);
    it.reset();
    return out;
}

void prefix_type_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    // Normalizing makes value an exception instance, so its str can be read and it can serve as
    // the cause.
    PyErr_NormalizeException(&type, &value, &trace);
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(trace);
    Ref text = Ref::steal(v ? PyObject_Str(v.get()) : nullptr);
    const char* msg = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!msg) {
        PyErr_Clear();
        msg = "";
    }
    std::string full = std::string("argument '") + name + "': " + msg;
    PyErr_SetString(PyExc_TypeError, full.c_str());
    if (v) {
        // The conversion's own error stays reachable as the cause.
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        // PyException_SetCause steals a reference, so v releases its own.
        if (v2) PyException_SetCause(v2, v.release());
        PyErr_Restore(t2, v2, tb2);
    }
}

Ref new_int(std::uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }
Ref new_int_signed(std::int64_t v) { return checked(PyLong_FromLongLong(v)); }
Ref new_int_u128(unsigned __int128 v) {
    unsigned char bytes[16];
    // Byte j holds bits 8j to 8j+7, matching the little-endian flag below.
    for (int j = 0; j < 16; ++j) bytes[j] = static_cast<unsigned char>(v >> (8 * j));
    return checked(_PyLong_FromByteArray(bytes, sizeof bytes, /*little_endian=*/1, /*is_signed=*/0));
}
Ref new_float(double v) { return checked(PyFloat_FromDouble(v)); }
Ref new_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref new_str(const std::string& s) {
    return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

}  // namespace vantor::py
