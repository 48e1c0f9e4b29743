#pragma once
// The module's classes, their type objects and instance layout.
//
// A class's Python object is Instance<Value>: the object header, the borrow
// flag and the C++ value.  Its type object is created once, on first use,
// through class_type_object(); that is the only way code reaches it.
#include "py/borrow.hpp"
#include "py/convert.hpp"

#include <new>
#include <vector>

namespace vantor::py {

/// Every class of the module, in registration order (the order of __all__).
/// The enum, the definers' declarations (py/class_defs.hpp) and the
/// registration table (ext/module.cpp) are all expanded from this one list:
///   CLASS(Name, definer, flags): definer is the ClassDef function of the
///     class's own *_py.cpp file, flags the type flags it adds
///     (Py_TPFLAGS_BASETYPE: Python may subclass it;
///     Py_TPFLAGS_DISALLOW_INSTANTIATION: Python cannot call it).
#define VANTOR_CLASSES(CLASS)                                                                   \
    CLASS(MajoranaMonomial, define_majorana_monomial, 0)                                        \
    CLASS(PauliString, define_pauli_string, 0)                                                  \
    CLASS(MajoranaTermSum, define_majorana_term_sum, Py_TPFLAGS_BASETYPE)                       \
    CLASS(MajoranaTermStreamer, define_majorana_term_streamer, Py_TPFLAGS_DISALLOW_INSTANTIATION) \
    CLASS(PauliTermSum, define_pauli_term_sum, Py_TPFLAGS_BASETYPE)                             \
    CLASS(PauliTermStreamer, define_pauli_term_streamer, Py_TPFLAGS_DISALLOW_INSTANTIATION)     \
    CLASS(TruncationPolicy, define_truncation_policy, Py_TPFLAGS_BASETYPE)                      \
    CLASS(UniformNoiseModel, define_uniform_noise_model, Py_TPFLAGS_BASETYPE)                   \
    CLASS(GateNoiseModel, define_gate_noise_model, Py_TPFLAGS_BASETYPE)                         \
    CLASS(NativeNoiseModel, define_native_noise_model, Py_TPFLAGS_BASETYPE)                     \
    CLASS(MajoranaPropagator, define_majorana_propagator, 0)                                    \
    CLASS(PauliPropagator, define_pauli_propagator, 0)                                          \
    CLASS(PropagationResult, define_propagation_result, 0)                                      \
    CLASS(Logger, define_logger, 0)                                                             \
    CLASS(FrequencyTruncationPolicy, define_frequency_truncation_policy, 0)                     \
    CLASS(FrequencyTruncator, define_frequency_truncator, Py_TPFLAGS_BASETYPE)                  \
    CLASS(CoefficientTruncator, define_coefficient_truncator, Py_TPFLAGS_BASETYPE)              \
    CLASS(WeightTruncator, define_weight_truncator, Py_TPFLAGS_BASETYPE)                        \
    CLASS(TermBudget, define_term_budget, Py_TPFLAGS_BASETYPE)                                  \
    CLASS(NativeTruncator, define_native_truncator, Py_TPFLAGS_BASETYPE)                        \
    CLASS(Simplify, define_simplify, Py_TPFLAGS_BASETYPE)                                       \
    CLASS(PauliSurrogateModel, define_pauli_surrogate_model, Py_TPFLAGS_DISALLOW_INSTANTIATION) \
    CLASS(MajoranaSurrogateModel, define_majorana_surrogate_model, Py_TPFLAGS_DISALLOW_INSTANTIATION) \
    CLASS(PauliSurrogatePropagator, define_pauli_surrogate_propagator, 0)                       \
    CLASS(MajoranaSurrogatePropagator, define_majorana_surrogate_propagator, 0)

/// The module functions registered after the classes, in registration order
/// (the order of __all__), expanded like the class list:
///   FUNCTION(definer): definer is the function of its own *_py.cpp file
///     that returns the function's method entry (static, never released).
#define VANTOR_FUNCTIONS(FUNCTION) \
    FUNCTION(define_hybrid_expectation)

enum class ClassId : int {
#define VANTOR_CLASS_ID(name, ...) name,
    VANTOR_CLASSES(VANTOR_CLASS_ID)
#undef VANTOR_CLASS_ID
    Count
};

/// What a class's own file supplies to build its type object: the docstring
/// ("Name(sig)\n--\n\ntext", or null for none), the instance size, type
/// flags of its own (Py_TPFLAGS_HAVE_GC for values that own Python
/// references, with tp_traverse and tp_clear) and the type slots (tp_new,
/// tp_repr, tp_methods, tp_getset, ...).  instance_class<Value>
/// (py/binding.hpp) fills in the size and tp_dealloc.
struct ClassDef {
    const char* doc = nullptr;
    Py_ssize_t basicsize = 0;
    unsigned int flags = 0;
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

/// tp_dealloc: stops the collector tracking the object (its type takes part in
/// garbage collection), releases the Python references the value holds in
/// this frame (release_refs, py/ref.hpp), drops the value, frees the memory
/// and releases the heap type.
template <class Value>
void instance_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    if (PyType_IS_GC(tp)) PyObject_GC_UnTrack(self);
    if constexpr (HoldsRefs<Value>) release_refs(as_instance<Value>(self)->value);
    as_instance<Value>(self)->value.~Value();
    tp->tp_free(self);
    Py_DECREF(tp);
}

/// tp_clear of a class whose value holds Python references: releases them
/// (release_refs); the value stays usable, its references empty.
template <class Value>
    requires HoldsRefs<Value>
int instance_clear(PyObject* self) {
    release_refs(as_instance<Value>(self)->value);
    return 0;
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
