#pragma once
// Owned references to Python objects: ownership visible at a glance.
//
// The module's one rule for releasing them: a reference that may be the last
// one of an object with a finalizer (Python code, which may give up the lock
// and have the thread ended there by interpreter exit) is released in a plain
// frame, never by a destructor, where the forced unwind that ends the thread
// cannot pass.  release_refs releases what a value holds (every class's
// dealloc and clear call it before the value's destructor runs), and
// releasing_on_error does it on the error path of code that holds them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/thread_end.hpp"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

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

/// Releases, in this frame (the lock held), every reference a value holds:
/// a Ref, a vector of values that hold some, or a value with a member
/// release_refs() (which releases its own).  The value stays valid, its
/// references empty.
inline void release_refs(Ref& r) { r.reset(); }

template <class T>
    requires requires(T& t) { t.release_refs(); }
void release_refs(T& t) {
    t.release_refs();
}

template <class T>
    requires requires(T& t) { release_refs(t); }
void release_refs(std::vector<T>& v) {
    for (T& t : v) release_refs(t);
}

/// Whether a value holds references that release_refs releases.
template <class T>
concept HoldsRefs = requires(T& t) { release_refs(t); };

/// Returns f(); when f throws, the references that `held` hold are released
/// here (release_refs, in a plain frame) before the exception goes on, so that
/// the unwinding destroys them empty.  The forced unwind of a thread's end
/// passes, leaving them to the exiting process.
template <class F, class... Held>
auto releasing_on_error(F&& f, Held&... held) -> decltype(f()) {
    using R = decltype(f());
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
    catch_unless_thread_end(
        [&] {
            if constexpr (std::is_void_v<R>) {
                f();
                out.emplace(true);
            } else {
                out.emplace(f());
            }
        },
        [&] { failure = std::current_exception(); });
    if (failure) {
        (release_refs(held), ...);
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<R>) return std::move(*out);
}

}  // namespace vantor::py
