#pragma once
// A thread's first use of this library's thread-local storage (and of the C++
// runtime's exception state) allocates it, and a failure there ends the
// process where nothing can catch it.  So every thread that enters the
// library secures that storage first, where a failure is still an error.

namespace vantor {

/// Allocates the calling thread's thread-local storage of this library and of
/// the C++ runtime, after making sure the heap has room for it.  False when it
/// has none (nothing was touched); cheap once it has succeeded on a thread.
bool secure_thread_storage() noexcept;

}  // namespace vantor
