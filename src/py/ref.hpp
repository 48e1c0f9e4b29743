#pragma once
// Owned references to Python objects: ownership visible at a glance.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/thread_end.hpp"

#include <utility>

namespace vantor::py {

/// An owned (strong) reference; null when empty.  Decrefs on destruction,
/// except on a thread being ended by force (thread_ending: destroyed by the
/// forced unwind of interpreter exit, the lock not held), which leaves the
/// object to the exiting process.  A reference that may be the last one of
/// an object with a finalizer (Python code, which may give up the lock and
/// end the thread there) is released with reset() in a plain frame, never
/// left to a destructor.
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
    ~Ref() {
        if (p_ && !thread_ending()) Py_DECREF(p_);
    }

    /// Empties the reference, releasing it here (the lock held): the
    /// object's finalizer may run, and a forced unwind out of it passes
    /// (noted for the thread).
    void reset() {
        if (PyObject* o = std::exchange(p_, nullptr)) noting_thread_end([o] { Py_DECREF(o); });
    }

    PyObject* get() const { return p_; }
    /// Gives up ownership: the caller owns the returned reference.
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

}  // namespace vantor::py
