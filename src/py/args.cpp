/*
 * Turns a call's positional and keyword arguments into an array of borrowed pointers in parameter
 * order, raising TypeError with Python's usual wording. Both entry points copy the positionals
 * into the leading slots, then place each keyword by name, then check for required parameters left
 * empty. The out array must start all null, because a non-null slot is what marks an argument as
 * already given. Positional parameters must come before keyword-only ones in params, since
 * positionals fill out[0] up to out[nargs - 1].
 */
#include "py/args.hpp"

#include <string>
#include <vector>

namespace vantor::py {
namespace {

// Joins names the way Python's messages do: {a, b} gives "'a' and 'b'", and {a, b, c} gives "'a',
// 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            if (n == 2)
                out += " and ";
            else if (i == n - 1)
                out += ", and ";
            else
                out += ", ";
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string& message) { raise(PyExc_TypeError, message); }

void too_many_positional(const char* func, const Param* params, std::size_t n, Py_ssize_t given) {
    // least counts the required positional parameters and most all of them. For (a required, b
    // optional) with 3 given, the message is "f() takes from 1 to 2 positional arguments but 3
    // were given".
    std::size_t least = 0, most = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (params[i].keyword_only) continue;
        ++most;
        if (params[i].required) ++least;
    }
    std::string msg = std::string(func) + "()";
    if (least == most)
        msg += " takes " + std::to_string(most);
    else
        msg += " takes from " + std::to_string(least) + " to " + std::to_string(most);
    msg += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
           " given";
    type_error(msg);
}

std::size_t positional_count(const Param* params, std::size_t n) {
    std::size_t most = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!params[i].keyword_only) ++most;
    return most;
}

// Assigns one keyword argument; raises for unknown or repeated names.
void assign_keyword(const char* func, const Param* params, std::size_t n, PyObject* key,
                    PyObject* value, PyObject** out) {
    Py_ssize_t len = 0;
    // A non-str key, or a str that fails UTF-8 conversion, leaves name null. Any error set by the
    // conversion is cleared so that only the TypeError is raised.
    const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
    if (!name) {
        PyErr_Clear();
        type_error(std::string(func) + "() keywords must be strings");
    }
    for (std::size_t i = 0; i < n; ++i) {
        // The comparison uses the length as well, so a keyword that merely starts with a
        // parameter's name does not match it.
        if (std::string_view(params[i].name) == std::string_view(name, len)) {
            // This also catches a keyword naming a parameter that was already filled positionally.
            if (out[i])
                type_error(std::string(func) + "() got multiple values for argument '" +
                           params[i].name + "'");
            out[i] = value;
            return;
        }
    }
    type_error(std::string(func) + "() got an unexpected keyword argument '" +
               std::string(name, len) + "'");
}

void check_missing(const char* func, const Param* params, std::size_t n, PyObject** out) {
    // Missing positional parameters are reported before keyword-only ones, and only the first
    // group with a gap raises.
    for (bool keyword_only : {false, true}) {
        std::vector<const char*> missing;
        for (std::size_t i = 0; i < n; ++i)
            if (params[i].keyword_only == keyword_only && params[i].required && !out[i])
                missing.push_back(params[i].name);
        if (!missing.empty()) {
            type_error(std::string(func) + "() missing " + std::to_string(missing.size()) +
                       " required " + (keyword_only ? "keyword" : "positional") +
                       (missing.size() == 1 ? " argument: " : " arguments: ") +
                       quoted_list(missing));
        }
    }
}

}  // namespace

namespace detail {

void parse_args(const char* func, const Param* params, std::size_t n, PyObject* const* args,
                Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const std::size_t npos = positional_count(params, n);
    // The count is checked before anything is copied, so out is never written past its positional
    // slots.
    if (static_cast<std::size_t>(nargs) > npos) too_many_positional(func, params, n, nargs);
    // Positional parameters come first in every signature.
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        // In the fast-call convention, keyword values follow the positionals in args, so the value
        // of name k is args[nargs + k].
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            assign_keyword(func, params, n, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
    }
    check_missing(func, params, n, out);
}

void parse_tuple_dict(const char* func, const Param* params, std::size_t n, PyObject* args,
                      PyObject* kwargs, PyObject** out) {
    // A null args tuple counts as no positionals.
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    const std::size_t npos = positional_count(params, n);
    if (static_cast<std::size_t>(nargs) > npos) too_many_positional(func, params, n, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) assign_keyword(func, params, n, key, value, out);
    }
    check_missing(func, params, n, out);
}

}  // namespace detail
}  // namespace vantor::py
