#pragma once
// Error types of the core.  The core never includes Python.h: it throws these,
// and the Python entry points translate them into the matching Python exception.
#include <exception>
#include <stdexcept>
#include <string>

namespace vantor {

/// An invalid value, engine limit or plug-in contract violation (Python ValueError).
struct ValueError : std::runtime_error { using std::runtime_error::runtime_error; };
/// A run-time limit such as the TermIndex ceiling (Python RuntimeError).
struct RuntimeError : std::runtime_error { using std::runtime_error::runtime_error; };
/// A term, model or log file error (Python OSError: the subclass its error
/// number selects, plain OSError when it has none).
struct IOError : std::runtime_error {
    explicit IOError(const std::string& message, int errnum = 0) : std::runtime_error(message), errnum(errnum) {}
    explicit IOError(const char* message, int errnum = 0) : std::runtime_error(message), errnum(errnum) {}
    /// The system error number behind it, 0 for an error of the data.
    int errnum;
};
/// A value out of an integer type's range (Python OverflowError).
struct OverflowError : std::runtime_error { using std::runtime_error::runtime_error; };
/// A failed shared-library load (Python OSError).
struct OSError : std::runtime_error { using std::runtime_error::runtime_error; };
/// A broken internal invariant: never reached by ordinary input.
struct FatalError : std::logic_error { using std::logic_error::logic_error; };

/// An error holding something that only an explicit call gives back, never
/// its destructor: a Python exception, whose release takes the interpreter
/// lock and may run a finalizer, either of which may end the thread (a forced
/// unwind, core/thread_end.hpp), which no destructor may let through.  The
/// code that drops such an error instead of rethrowing it calls drop_error.
class HeldError {
public:
    /// Gives back what the error holds (once; later calls do nothing).
    virtual void give_back() = 0;

protected:
    ~HeldError() = default;
};

/// drop_error of a non-null error.
void drop_held_error(std::exception_ptr& e);

/// Drops the error e (null: nothing): gives back what it holds when it is a
/// HeldError, then empties e.  Call it in a plain frame, never in a catch
/// block, a destructor or a noexcept function: giving back may end the thread.
inline void drop_error(std::exception_ptr& e) {
    if (e) drop_held_error(e);
}

/// "<system description> (os error N)" for an errno value.
std::string os_error_text(int errnum);

/// The IOError of a failed system call: os_error_text(errnum), carrying errnum.
[[noreturn]] void throw_os_io_error(int errnum);

/// Throws FatalError(message); kept out of line so that checks cost a compare.
[[noreturn, gnu::cold, gnu::noinline]] void fail_invariant(const char* message);

/// Throws FatalError(message) when cond is false.
[[gnu::always_inline]] inline void check_invariant(bool cond, const char* message) {
    if (!cond) [[unlikely]] fail_invariant(message);
}

}  // namespace vantor
