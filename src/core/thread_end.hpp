#pragma once
// The end of a thread by force.  pthread_exit (with which CPython ends a
// thread that asks for the interpreter lock at exit) unwinds the thread with
// abi::__forced_unwind: no error, it must pass every frame, and stopping it
// (a noexcept frame, a catch-all that swallows it) aborts the process.  The
// frames that let it through record it for the thread, so that the cleanups
// it runs above them know the thread is ending (thread_ending) without
// asking anything global.
#include <cxxabi.h>

namespace vantor {

namespace thread_end_detail {
// Set once a forced unwind has passed a catch_unless_thread_end frame of the
// calling thread; never cleared (the thread does not come back).
inline thread_local bool t_ending = false;
}  // namespace thread_end_detail

/// Whether the calling thread is being ended by a forced unwind that has
/// passed one of the frames below (catch_unless_thread_end, noting_thread_end).
inline bool thread_ending() noexcept { return thread_end_detail::t_ending; }

/// Returns f(); an exception of f is handed to on_error() inside its catch
/// block (on_error returns what f would, or rethrows with `throw;`), but the
/// forced unwind that ends the thread, which is recorded (thread_ending) and
/// goes on.  The C++ runtime cannot catch that unwind while it handles
/// another exception (it ends the process), so nothing that may end the
/// thread runs in on_error: keep the exception (std::current_exception) and
/// act after the catch.  That unwind has no object (its handler binds a null reference
/// by design), so the sanitizer's null check is off here.
template <class F, class OnError>
__attribute__((no_sanitize("null"))) decltype(auto) catch_unless_thread_end(F&& f, OnError&& on_error) {
    try {
        return f();
    } catch (abi::__forced_unwind&) {
        thread_end_detail::t_ending = true;
        throw;
    } catch (...) {
        return on_error();
    }
}

/// Returns f(), any exception of it going on; a forced unwind that ends the
/// thread inside f is recorded (thread_ending) before the caller's cleanups run.
template <class F>
decltype(auto) noting_thread_end(F&& f) {
    return catch_unless_thread_end(f, []() -> decltype(f()) { throw; });
}

}  // namespace vantor
