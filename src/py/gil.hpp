#pragma once
// Interpreter-lock guards.
//
// At interpreter exit CPython 3.11 ends every other thread that asks for the
// lock (PyEval_RestoreThread, PyGILState_Ensure, or its own eval loop taking
// the lock back at a switch) with pthread_exit, which in glibc unwinds the
// thread by force (abi::__forced_unwind).  So on the way from a lock-taking
// call up to the interpreter's frames: no noexcept frame, no catch-all that
// swallows (`catch (abi::__forced_unwind&) { throw; }` goes before one), no
// lock taken in a cleanup (a destructor that would take it, or touch a
// Python object, does nothing of the sort when lock_ends_thread(), in
// py/ref.hpp), and no lock given back that the thread no longer holds.
#include "py/ref.hpp"

#include <cxxabi.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace vantor::py {

/// Runs f() with the interpreter lock released (the calling thread must hold
/// it) and returns its result after taking the lock back; an exception of f
/// is rethrown after the lock has been taken back.  The lock is taken back
/// in a plain frame (never in a cleanup), where a forced unwind at
/// interpreter exit passes; when f is ended by one (a lock taken inside it),
/// the lock is not taken back: the thread is ending.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        without_gil([&] {
            f();
            return true;
        });
    } else {
        PyThreadState* const state = PyEval_SaveThread();
        std::optional<R> out;
        try {
            out.emplace(f());
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            PyEval_RestoreThread(state);
            throw;
        }
        PyEval_RestoreThread(state);
        return std::move(*out);
    }
}

/// Releases the interpreter lock for the guard's lifetime (the calling thread
/// must hold it).  The lock is taken back in the destructor, so an exception
/// leaving the scope takes it back in a cleanup, where a forced unwind at
/// interpreter exit cannot pass: the module's entry points use without_gil.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() noexcept(false) { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

/// Takes the interpreter lock on any thread (pool workers included).  The
/// constructor may end the thread at interpreter exit (a forced unwind); a
/// scope left by one that began inside it (Python code run with the lock,
/// ended at a switch) gives nothing back, the lock being lost.
class GilAcquire {
public:
    GilAcquire() : state_(PyGILState_Ensure()) {}
    ~GilAcquire() {
        if (!lock_ends_thread()) PyGILState_Release(state_);
    }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace vantor::py
