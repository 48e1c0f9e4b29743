#pragma once
// Owned references to Python objects: ownership visible at a glance.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vantor::py {

/// An owned (strong) reference; null when empty.  Decrefs on destruction.
class Ref {
public:
    Ref() = default;
    /// Takes over a new reference (may be null).
    static Ref steal(PyObject* o) { return Ref(o); }
    /// Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* o) { Py_XINCREF(o); return Ref(o); }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    /// Gives up ownership: the caller owns the returned reference.
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

}  // namespace vantor::py
