#pragma once
// Interpreter-lock guards.
//
// At interpreter exit CPython 3.11 ends every other thread that asks for the
// lock (PyEval_RestoreThread, PyGILState_Ensure, or its own eval loop taking
// the lock back at a switch, as in a finalizer that sleeps) with
// pthread_exit, which in glibc unwinds the thread by force
// (abi::__forced_unwind, core/thread_end.hpp).  So on the way from a
// lock-taking call up to the interpreter's frames: no noexcept frame, no
// catch-all that swallows (catch_unless_thread_end stands in for one), no
// lock taken and no Python code run in a cleanup, and no lock given back that
// the thread no longer holds.  The calls that may end the thread note it
// (noting_thread_end), so that the cleanups above them leave the Python
// objects they hold alone (Ref).
#include "py/ref.hpp"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace vantor::py {

namespace gil_detail {
// The thread state that the innermost without_gil of the calling thread
// released, while it is released (null otherwise).  GilAcquire takes the
// lock back with it, asking nothing of the interpreter's thread-state key,
// which Py_FinalizeEx deletes while a daemon thread may still be in a run.
inline thread_local PyThreadState* t_released = nullptr;

// Sets t_released for a scope and puts the previous value back after it.
class Released {
public:
    explicit Released(PyThreadState* state) : outer_(std::exchange(t_released, state)) {}
    ~Released() { t_released = outer_; }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

private:
    PyThreadState* outer_;
};
}  // namespace gil_detail

/// Takes the lock back after PyEval_SaveThread; a forced unwind out of it
/// (the thread ended at interpreter exit) is noted for the thread.
inline void restore_thread(PyThreadState* state) {
    noting_thread_end([state] { PyEval_RestoreThread(state); });
}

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
        std::exception_ptr failure;
        catch_unless_thread_end(
            [&] {
                const gil_detail::Released released(state);
                out.emplace(f());
            },
            [&] { failure = std::current_exception(); });
        restore_thread(state);
        if (failure) std::rethrow_exception(failure);
        return std::move(*out);
    }
}

/// Takes the interpreter lock on any thread (pool workers included): inside
/// a without_gil of the thread with the state it released, elsewhere with
/// PyGILState_Ensure.  Inside a without_gil, the lock may be held already:
/// other code on the thread (a plug-in calling PyGILState_Ensure, and the
/// Python code it runs) took it meanwhile with that state; then nothing is
/// taken or given back.  The constructor may end the thread at interpreter
/// exit (a forced unwind, noted); a scope left by one (there, or in Python
/// code run with the lock and ended at a switch) gives nothing back, the
/// lock being lost.
class GilAcquire {
public:
    GilAcquire() {
        if (PyThreadState* const s = gil_detail::t_released) {
            // The state that holds the lock, read without asking the
            // thread-state key (see t_released); s only ever holds it on this
            // thread.
            if (_PyThreadState_UncheckedGet() == s) return;
            restore_thread(s);
            resumed_ = s;
            gil_detail::t_released = nullptr;
        } else {
            state_ = noting_thread_end([] { return PyGILState_Ensure(); });
            ensured_ = true;
        }
    }
    ~GilAcquire() {
        if (thread_ending()) return;
        if (resumed_) {
            PyEval_SaveThread();
            gil_detail::t_released = resumed_;
        } else if (ensured_) {
            PyGILState_Release(state_);
        }
    }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyThreadState* resumed_ = nullptr;  ///< the state taken back, when resumed
    PyGILState_STATE state_ = PyGILState_UNLOCKED;
    bool ensured_ = false;  ///< taken with PyGILState_Ensure
};

}  // namespace vantor::py
