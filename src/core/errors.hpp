#pragma once
// Error types of the core.  The core never includes Python.h: it throws these,
// and the Python entry points translate them into the matching Python exception.
#include <stdexcept>
#include <string>

namespace vantor {

/// An invalid value, engine limit or plug-in contract violation (Python ValueError).
struct ValueError : std::runtime_error { using std::runtime_error::runtime_error; };
/// A run-time limit such as the TermIndex ceiling (Python RuntimeError).
struct RuntimeError : std::runtime_error { using std::runtime_error::runtime_error; };
/// A term, model or log file error (Python IOError/OSError).
struct IOError : std::runtime_error { using std::runtime_error::runtime_error; };
/// A value out of an integer type's range (Python OverflowError).
struct OverflowError : std::runtime_error { using std::runtime_error::runtime_error; };
/// A failed shared-library load (Python OSError).
struct OSError : std::runtime_error { using std::runtime_error::runtime_error; };
/// A broken internal invariant: never reached by ordinary input.
struct FatalError : std::logic_error { using std::logic_error::logic_error; };

/// "<system description> (os error N)" for an errno value.
std::string os_error_text(int errnum);

/// Throws FatalError(message); kept out of line so that checks cost a compare.
[[noreturn, gnu::cold, gnu::noinline]] void fail_invariant(const char* message);

/// Throws FatalError(message) when cond is false.
[[gnu::always_inline]] inline void check_invariant(bool cond, const char* message) {
    if (!cond) [[unlikely]] fail_invariant(message);
}

}  // namespace vantor
