#pragma once
// Exception translation between C++ and Python.
//
// Inside a Python entry point, code reports failure by throwing:
//  - ErrorAlreadySet: a Python exception is already set (a CPython call failed);
//  - PythonError: a Python exception fetched earlier, maybe on another thread;
//  - the core's error types (core/errors.hpp), translated by type.
// guard() catches all of them at the entry point, so no C++ exception ever
// crosses into CPython.
#include "core/errors.hpp"
#include "core/thread_storage.hpp"
#include "py/ref.hpp"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace vantor::py {

/// Thrown when the Python error indicator is already set.
struct ErrorAlreadySet {};

/// A Python exception taken out of the error indicator, carried as a C++ error
/// (for example from a pool thread back to the calling thread).  It ends
/// restored (restore) or, when dropped for another error, given back by
/// drop_error (give_back); its destructor takes no lock and releases nothing:
/// one destroyed with its exception still in it leaves it to the process.
class PythonError : public std::exception, public HeldError {
public:
    /// Fetches the current Python exception (the lock must be held).
    static PythonError fetch();
    PythonError(const PythonError&);
    PythonError(PythonError&& o) noexcept
        : type_(std::exchange(o.type_, nullptr)), value_(std::exchange(o.value_, nullptr)),
          trace_(std::exchange(o.trace_, nullptr)) {}
    PythonError& operator=(const PythonError&) = delete;
    ~PythonError() override;
    const char* what() const noexcept override { return "Python exception"; }
    /// Sets it again as the current Python exception (the lock must be held).
    void restore();
    /// Releases the exception, taking the lock on any thread (nothing on a
    /// thread being ended); its finalizer may run here.
    void give_back() override;

private:
    PythonError() = default;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
};

/// Throws ErrorAlreadySet when p is null; returns p otherwise.
inline PyObject* check(PyObject* p) {
    if (!p) throw ErrorAlreadySet{};
    return p;
}
/// Throws ErrorAlreadySet when rc is -1.
inline int check_rc(int rc) {
    if (rc < 0) throw ErrorAlreadySet{};
    return rc;
}
/// Wraps a new reference, throwing ErrorAlreadySet when it is null.
inline Ref checked(PyObject* p) { return Ref::steal(check(p)); }

/// convert(r) of the result r of f(), a call of Python code with the lock
/// held (a callback): r is a new reference, null on failure (ErrorAlreadySet).
/// r is released here, in a plain frame (when convert refuses it too), where
/// a finalizer of it may run; a forced unwind out of the call, the
/// conversion or the release is noted for the thread.
template <class F, class Convert>
auto callback_result(F&& f, Convert&& convert) {
    Ref r = checked(noting_thread_end(std::forward<F>(f)));
    std::optional<decltype(convert(r.get()))> v;
    std::exception_ptr refused;
    catch_unless_thread_end([&] { v.emplace(convert(r.get())); }, [&] { refused = std::current_exception(); });
    r.reset();
    if (refused) std::rethrow_exception(refused);
    return std::move(*v);
}

/// Sets exc with message and throws ErrorAlreadySet.
[[noreturn]] void raise(PyObject* exc, const std::string& message);

/// Sets MemoryError with a message that says what ran out: the address space
/// the process may take (with its limit) or the system's memory, for `what`
/// (e.g. "the call's working memory").  Not noexcept: the call into CPython
/// may end the thread at interpreter exit.
void set_memory_error(const char* what);

/// The exception type of broken internal invariants (a BaseException, not
/// registered in the module).
PyObject* fatal_error_type();

/// The core's interrupt hook: runs pending signal handlers with the lock
/// taken and throws a PythonError carrying what a handler raised; returns at
/// once off the interpreter's main thread, where no handler ever runs.
void check_signals();

/// Records the interpreter's main thread for check_signals (module set-up).
void record_main_thread();

/// Sets the Python exception that matches the in-flight C++ exception.
/// Must be called from inside a catch block.  Nothing but the forced unwind
/// of interpreter exit leaves it (see guard_or).
void translate_current_exception();

/// Runs f and converts any C++ exception into the matching Python exception,
/// returning on_error in that case.  A thread's first call secures its
/// thread-local storage before anything can throw (MemoryError without it).
///
/// The one thing let through is the forced unwind (abi::__forced_unwind)
/// with which CPython ends a daemon thread that asks for the interpreter
/// lock at exit: it is no error to translate, and stopping it would abort
/// the process (core/thread_end.hpp).  So neither this nor guard is
/// noexcept; no C++ exception leaves them.
template <class R, class F>
R guard_or(R on_error, F&& f) {
    if (!secure_thread_storage()) {
        set_memory_error("the calling thread's storage");
        return on_error;
    }
    return catch_unless_thread_end([&]() -> R { return f(); },
                                   [&]() -> R {
                                       translate_current_exception();
                                       return on_error;
                                   });
}

/// Entry-point guard for functions returning a new object reference.
template <class F>
PyObject* guard(F&& f) {
    return guard_or<PyObject*>(nullptr, std::forward<F>(f));
}

}  // namespace vantor::py
