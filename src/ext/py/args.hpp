#pragma once
// Argument parsing for METH_FASTCALL | METH_KEYWORDS methods and for __new__.
// All argument-count and keyword errors are raised here, before any conversion,
// with the module's standard messages.
#include "ext/py/error.hpp"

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
constexpr Param opt(const char* name) { return Param{name, false, false}; }
/// A keyword-only parameter.
constexpr Param kw(const char* name, bool required = false) { return Param{name, required, true}; }

/// Parsed arguments: borrowed pointers in parameter order, null when absent.
template <std::size_t N>
struct Args {
    std::array<PyObject*, N> values{};
    PyObject* operator[](std::size_t i) const { return values[i]; }
    bool has(std::size_t i) const { return values[i] != nullptr; }
};

namespace detail {
void parse_args(const char* func, const Param* params, std::size_t n, PyObject* const* args,
                Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
void parse_tuple_dict(const char* func, const Param* params, std::size_t n, PyObject* args,
                      PyObject* kwargs, PyObject** out);
}  // namespace detail

/// Parses a vectorcall argument list.  func is "Class.method" (or a function name);
/// messages append "()".
template <std::size_t N>
Args<N> parse(const char* func, const Param (&params)[N], PyObject* const* args, Py_ssize_t nargs,
              PyObject* kwnames) {
    Args<N> a;
    detail::parse_args(func, params, N, args, nargs, kwnames, a.values.data());
    return a;
}
/// Overload for functions without parameters.
inline Args<0> parse(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args<0> a;
    detail::parse_args(func, nullptr, 0, args, nargs, kwnames, nullptr);
    return a;
}

/// Parses the (tuple, dict) arguments of tp_new.
template <std::size_t N>
Args<N> parse_new(const char* func, const Param (&params)[N], PyObject* args, PyObject* kwargs) {
    Args<N> a;
    detail::parse_tuple_dict(func, params, N, args, kwargs, a.values.data());
    return a;
}
inline Args<0> parse_new(const char* func, PyObject* args, PyObject* kwargs) {
    Args<0> a;
    detail::parse_tuple_dict(func, nullptr, 0, args, kwargs, nullptr);
    return a;
}

}  // namespace vantor::py
