#pragma once
// The parts shared by the immutable operator classes (PauliString,
// MajoranaMonomial): wrapping and borrowing values, comparison and hashing by
// value, read-only getters, the product operator and trace_with_diag_state.
#include "core/algebra/phase.hpp"
#include "py/binding.hpp"
#include "py/bitset_convert.hpp"
#include "py/borrowed.hpp"

#include <cstdint>
#include <utility>

namespace vantor::py {

template <class Value, ClassId Id>
struct ValueClass {
    /// Shared access to o's value; the cast error naming the class otherwise.
    static Shared<Value> borrow(PyObject* o) { return borrow_shared<Value>(o, Id); }
    /// A copy of o's value (borrowed shared for the copy only).
    static Value extract(PyObject* o) {
        auto b = borrow(o);
        return *b;
    }
    /// A new object of `type` (the class or a subtype) owning v.
    static Ref new_object(Value v, PyTypeObject* type) { return Ref::steal(alloc_instance(type, std::move(v))); }
    /// A new object of the class owning v.
    static Ref new_object(Value v) { return new_object(std::move(v), class_type_object(Id)); }

    /// tp_richcompare: == compares the values (NotImplemented unless both
    /// objects are of the class), != negates Python's own == of the two,
    /// orderings are NotImplemented.
    static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
        return guard([&]() -> PyObject* {
            switch (op) {
                case Py_EQ: {
                    if (!is_instance(self, Id) || !is_instance(other, Id)) Py_RETURN_NOTIMPLEMENTED;
                    auto a = borrow(self);
                    auto b = borrow(other);
                    return new_bool(*a == *b).release();
                }
                case Py_NE: {
                    Ref eq = checked(PyObject_RichCompare(self, other, Py_EQ));
                    const int truth = check_rc(PyObject_IsTrue(eq.get()));
                    return new_bool(truth == 0).release();
                }
                case Py_LT:
                case Py_LE:
                case Py_GT:
                case Py_GE:
                    Py_RETURN_NOTIMPLEMENTED;
                default:
                    throw FatalError("invalid compareop");
            }
        });
    }

    /// tp_hash from a 64-bit hash of the value; -1 becomes -2.
    template <std::uint64_t (*Hash)(const Value&)>
    static Py_hash_t hash(PyObject* self) {
        return guard_or<Py_hash_t>(-1, [&] {
            auto v = borrow(self);
            auto h = static_cast<Py_hash_t>(Hash(*v));
            return h == -1 ? Py_hash_t{-2} : h;
        });
    }

    /// A read-only attribute: Get(value) under a shared borrow.
    template <Ref (*Get)(const Value&)>
    static PyObject* getter(PyObject* self, void*) {
        return guard([&] {
            auto v = borrow(self);
            return Get(*v).release();
        });
    }

    /// nb_matrix_multiply, left operand first: NotImplemented unless both
    /// objects are of the class; else the tuple (i^phase as a complex, the
    /// product object) of multiply(l, r) -> {phase, product}.
    template <class Multiply>
    static PyObject* phased_product(PyObject* left, PyObject* right, Multiply&& multiply) {
        return guard([&]() -> PyObject* {
            if (!is_instance(left, Id) || !is_instance(right, Id)) Py_RETURN_NOTIMPLEMENTED;
            auto l = borrow(left);
            auto r = borrow(right);
            auto prod = multiply(*l, *r);
            Ref phase = checked(PyComplex_FromDoubles(kIPowRe[prod.phase & 3U], kIPowIm[prod.phase & 3U]));
            Ref value = new_object(std::move(prod.product));
            return checked(PyTuple_Pack(2, phase.get(), value.get())).release();
        });
    }

    /// The method trace_with_diag_state(diag_state): the value's expectation
    /// on the computational basis state whose bits are the int diag_state.
    static PyObject* trace_with_diag_state_method(const Call& call) {
        const auto [diag_state] = call.parse({{"diag_state"}});
        auto v = borrow(call.self);
        Bitset state = arg("diag_state", diag_state, bitset_from_pyint);
        return new_float(trace_with_diag_state(*v, state)).release();
    }
};

}  // namespace vantor::py
