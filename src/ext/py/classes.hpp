#pragma once
// The module's classes, their type objects and instance layout.
//
// A class's Python object is Instance<Value>: the object header, the borrow
// flag and the C++ value.  Its type object is created once, on first use,
// through class_type_object(); that is the only way code reaches it.
#include "ext/py/borrow.hpp"
#include "ext/py/convert.hpp"

#include <new>
#include <vector>

namespace vantor::py {

/// Every class of the module, in registration order.
enum class ClassId : int {
    MajoranaMonomial,
    PauliString,
    MajoranaTermSum,
    MajoranaTermStreamer,
    PauliTermSum,
    PauliTermStreamer,
    TruncationPolicy,
    UniformNoiseModel,
    GateNoiseModel,
    NativeNoiseModel,
    MajoranaPropagator,
    PauliPropagator,
    PropagationResult,
    Logger,
    FrequencyTruncationPolicy,
    FrequencyTruncator,
    CoefficientTruncator,
    WeightTruncator,
    TermBudget,
    NativeTruncator,
    Simplify,
    PauliSurrogateModel,
    MajoranaSurrogateModel,
    PauliSurrogatePropagator,
    MajoranaSurrogatePropagator,
    Count
};

/// What a class's own file supplies to build its type object: the docstring
/// ("Name(sig)\n--\n\ntext", or null for none), the instance size and the
/// type slots (tp_new, tp_repr, tp_methods, tp_getset, ...).  tp_dealloc is
/// usually instance_dealloc<Value>.
struct ClassDef {
    const char* doc = nullptr;
    Py_ssize_t basicsize = 0;
    std::vector<PyType_Slot> slots;
};

/// The bare class name ("PauliString").
const char* class_name(ClassId id);
/// The class's type object (borrowed; created on first use, never released).
/// When creation fails, the error goes to the unraisable hook and FatalError
/// "failed to create type object for `Name`" is thrown.
PyTypeObject* class_type_object(ClassId id);

/// Instance layout of a class whose value is Value.
template <class Value>
struct Instance {
    PyObject_HEAD
    BorrowFlag borrow;
    Value value;
};

template <class Value>
Instance<Value>* as_instance(PyObject* o) {
    return reinterpret_cast<Instance<Value>*>(o);
}

/// tp_dealloc: drops the value, frees the memory and releases the heap type.
template <class Value>
void instance_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    as_instance<Value>(self)->value.~Value();
    tp->tp_free(self);
    Py_DECREF(tp);
}

/// Allocates an instance of type (the class or a Python subclass) holding value.
template <class Value>
PyObject* alloc_instance(PyTypeObject* type, Value&& value) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) throw ErrorAlreadySet{};
    auto* inst = as_instance<std::remove_cvref_t<Value>>(o);
    inst->borrow = BorrowFlag{};
    new (&inst->value) std::remove_cvref_t<Value>(std::forward<Value>(value));
    return o;
}

/// A new instance of class id holding value.
template <class Value>
Ref new_instance(ClassId id, Value&& value) {
    return Ref::steal(alloc_instance(class_type_object(id), std::forward<Value>(value)));
}

/// True when o is an instance of class id (or of a subclass).
bool is_instance(PyObject* o, ClassId id);

/// o as an instance of class id, else TypeError "'T' object cannot be cast as 'C'".
template <class Value>
Instance<Value>* cast(PyObject* o, ClassId id) {
    if (!is_instance(o, id)) raise_cast_error(o, class_name(id));
    return as_instance<Value>(o);
}

/// Getter/setter entries refuse deletion with "can't delete attribute".
[[noreturn]] void raise_cannot_delete();

}  // namespace vantor::py
