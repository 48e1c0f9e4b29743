#pragma once
// Pending-signal checks for long calls.  The core never sees Python: the
// module installs a hook that runs the interpreter's signal handlers (on the
// main thread, with the lock taken for the check) and throws what a handler
// raised.  Without a hook the checks do nothing.
#include <cerrno>

namespace vantor {

/// Runs pending signal handlers; throws the exception a handler raised.
using InterruptHook = void (*)();

/// Installs the hook (the module does this once, at initialisation).
void set_interrupt_hook(InterruptHook hook) noexcept;

/// The check for long loops (once per gate, chunk or batch): runs the hook at
/// most once per 50 ms on a thread, so that it costs nothing in tight loops
/// and an interrupt still stops a call well within a second.  Call it on the
/// thread that made the call, never from a pool task.
void check_interrupt();

/// Runs the hook now, whatever the time since the last check (after EINTR).
void check_interrupt_now();

/// Runs a system call (-1 and errno on failure) again for as long as it fails
/// with EINTR, running the hook before each retry: a signal that interrupts
/// a blocking call gets its handler run, and a handler that raises stops the
/// call with its exception.
template <class Call>
auto retry_interrupted(Call&& call) -> decltype(call()) {
    for (;;) {
        const auto rc = call();
        if (rc != -1 || errno != EINTR) return rc;
        check_interrupt_now();
    }
}

}  // namespace vantor
