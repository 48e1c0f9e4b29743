#pragma once
// The building blocks of every class table:
//   slot<Py_tp_new>(&fn)       a type slot; fn must have the slot's exact C type;
//   instance_class<Value>      a class definition whose size and tp_dealloc
//                              follow from the value its instances hold;
//   method<"Cls.name", body>   a fast-call method entry; body(const Call&) gets
//                              the qualified name with its arguments, for messages;
//   read_only / read_write     attribute entries;
//   module_definition          a single-phase module definition.
// A table ends with a value-initialised entry: {}.
#include "py/args.hpp"
#include "py/classes.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <type_traits>

namespace vantor::py {

// ---- type slots ----

/// The C type CPython expects in type slot Id.
template <int Id>
struct SlotType;
template <> struct SlotType<Py_tp_dealloc> { using type = destructor; };
template <> struct SlotType<Py_tp_new> { using type = newfunc; };
template <> struct SlotType<Py_tp_repr> { using type = reprfunc; };
template <> struct SlotType<Py_tp_hash> { using type = hashfunc; };
template <> struct SlotType<Py_tp_richcompare> { using type = richcmpfunc; };
template <> struct SlotType<Py_tp_iter> { using type = getiterfunc; };
template <> struct SlotType<Py_tp_iternext> { using type = iternextfunc; };
template <> struct SlotType<Py_tp_traverse> { using type = traverseproc; };
template <> struct SlotType<Py_tp_clear> { using type = inquiry; };
template <> struct SlotType<Py_tp_methods> { using type = PyMethodDef*; };
template <> struct SlotType<Py_tp_getset> { using type = PyGetSetDef*; };
template <> struct SlotType<Py_tp_doc> { using type = const char*; };
template <> struct SlotType<Py_mp_length> { using type = lenfunc; };
template <> struct SlotType<Py_mp_subscript> { using type = binaryfunc; };
template <> struct SlotType<Py_mp_ass_subscript> { using type = objobjargproc; };
template <> struct SlotType<Py_nb_matrix_multiply> { using type = binaryfunc; };

/// Type slot Id holding p; p converts to the slot's type or the call does not compile.
template <int Id>
PyType_Slot slot(typename SlotType<Id>::type p) {
    using T = typename SlotType<Id>::type;
    if constexpr (std::is_function_v<std::remove_pointer_t<T>>)
        return {Id, reinterpret_cast<void*>(p)};
    else
        return {Id, const_cast<void*>(static_cast<const void*>(p))};
}

/// The definition of a class whose instances hold a Value: the instance size,
/// tp_dealloc = instance_dealloc<Value>, then the class's own slots.
template <class Value>
ClassDef instance_class(const char* doc, std::initializer_list<PyType_Slot> slots, unsigned int flags = 0) {
    ClassDef def{.doc = doc,
                 .basicsize = sizeof(Instance<Value>),
                 .flags = flags,
                 .slots = {slot<Py_tp_dealloc>(&instance_dealloc<Value>)}};
    def.slots.insert(def.slots.end(), slots);
    return def;
}

// ---- fast-call methods ----

/// A string literal usable as a template argument: a method's qualified name.
template <std::size_t N>
struct Name {
    char text[N]{};
    consteval Name() = default;
    consteval Name(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    /// The text after the last '.': the name Python sees.
    constexpr const char* last() const {
        const char* p = text;
        for (std::size_t i = 0; i < N; ++i)
            if (text[i] == '.') p = text + i + 1;
        return p;
    }
};

/// "cls.member", for classes whose name is a template parameter.
template <std::size_t A, std::size_t B>
consteval Name<A + B> dotted(const Name<A>& cls, const char (&member)[B]) {
    Name<A + B> out;
    for (std::size_t i = 0; i + 1 < A; ++i) out.text[i] = cls.text[i];
    out.text[A - 1] = '.';
    for (std::size_t i = 0; i < B; ++i) out.text[A + i] = member[i];
    return out;
}

/// One call of a METH_FASTCALL | METH_KEYWORDS method, as its body sees it.
struct Call {
    const char* name;  ///< "Class.method" (or a module function's name), for messages
    PyObject* self;    ///< the receiver; the module or null for functions and static methods
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* kwnames;

    /// The arguments in parameter order, null where absent; unpack them by
    /// name: `const auto [term, coeff] = call.parse({{"term"}, {"coeff"}});`.
    template <std::size_t N>
    std::array<PyObject*, N> parse(const Param (&params)[N]) const {
        std::array<PyObject*, N> out{};
        detail::parse_args(name, params, N, args, nargs, kwnames, out.data());
        return out;
    }
    /// Refuses any argument.
    void parse() const { detail::parse_args(name, nullptr, 0, args, nargs, kwnames, nullptr); }
};

/// A method body: throws on failure (translated by the entry), else returns a new reference.
using MethodBody = PyObject* (*)(const Call&);

template <Name Q, MethodBody Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        return Body(Call{.name = Q.text, .self = self, .args = args, .nargs = nargs, .kwnames = kwnames});
    });
}

/// The table entry of a fast-call method named Q ("Class.method"; Python sees
/// "method"); flags adds METH_STATIC and the like.
template <Name Q, MethodBody Body>
PyMethodDef method(const char* doc, int flags = 0) {
    PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) = &fastcall_entry<Q, Body>;
    return {.ml_name = Q.last(),
            .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
            .ml_flags = METH_FASTCALL | METH_KEYWORDS | flags,
            .ml_doc = doc};
}

// ---- attributes ----

constexpr PyGetSetDef read_only(const char* name, getter get, const char* doc = nullptr) {
    return {.name = name, .get = get, .set = nullptr, .doc = doc, .closure = nullptr};
}
constexpr PyGetSetDef read_write(const char* name, getter get, setter set, const char* doc = nullptr) {
    return {.name = name, .get = get, .set = set, .doc = doc, .closure = nullptr};
}

// ---- modules ----

/// A module definition for single-phase initialisation: no per-module state, no slots.
constexpr PyModuleDef module_definition(const char* name, const char* doc, PyMethodDef* methods = nullptr) {
    return {.m_base = PyModuleDef_HEAD_INIT,
            .m_name = name,
            .m_doc = doc,
            .m_size = 0,
            .m_methods = methods,
            .m_slots = nullptr,
            .m_traverse = nullptr,
            .m_clear = nullptr,
            .m_free = nullptr};
}

}  // namespace vantor::py
