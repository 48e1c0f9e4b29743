#pragma once
// Argument parsing for METH_FASTCALL | METH_KEYWORDS methods and for __new__.
// All argument-count and keyword errors are raised here, before any conversion,
// with the module's standard messages.
#include "py/error.hpp"

#include <array>
#include <cstddef>

namespace vantor::py {

/// One parameter of a signature.  Positional-or-keyword unless keyword_only.
struct Param {
    const char* name;
    bool required = true;
    bool keyword_only = false;
};
/// An optional positional-or-keyword parameter.
constexpr Param opt(const char* name) { return Param{.name = name, .required = false}; }
/// A keyword-only parameter.
constexpr Param kw(const char* name, bool required = false) {
    return Param{.name = name, .required = required, .keyword_only = true};
}

/// True when an optional argument was passed and is not None.
inline bool given(PyObject* o) { return o && o != Py_None; }

namespace detail {
void parse_args(const char* func, const Param* params, std::size_t n, PyObject* const* args,
                Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
void parse_tuple_dict(const char* func, const Param* params, std::size_t n, PyObject* args,
                      PyObject* kwargs, PyObject** out);
}  // namespace detail

/// Parses the (tuple, dict) arguments of tp_new into borrowed pointers in
/// parameter order, null where absent; func is "Class.__new__" (messages
/// append "()").  Fast-call methods parse through Call (py/binding.hpp).
template <std::size_t N>
std::array<PyObject*, N> parse_new(const char* func, const Param (&params)[N], PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, N> out{};
    detail::parse_tuple_dict(func, params, N, args, kwargs, out.data());
    return out;
}

}  // namespace vantor::py
