#pragma once
// Owned references to Python objects: ownership visible at a glance.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vantor::py {

/// Whether the calling thread may not take the interpreter lock, nor touch a
/// Python object: the interpreter is finalizing and the thread does not hold
/// the lock.  At exit CPython 3.11 ends such a thread (a daemon thread, or a
/// pool worker) with pthread_exit when it asks for the lock, a forced unwind
/// (py/gil.hpp); the cleanups that unwind runs leave the objects they hold to
/// the exiting process, as C code after the call would never run.
inline bool lock_ends_thread() noexcept { return _Py_IsFinalizing() && !PyGILState_Check(); }

/// An owned (strong) reference; null when empty.  Decrefs on destruction,
/// except on a thread that may no longer touch Python objects
/// (lock_ends_thread: destroyed by the forced unwind of interpreter exit).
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
        if (p_ && !lock_ends_thread()) Py_DECREF(p_);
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
