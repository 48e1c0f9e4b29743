#pragma once
// A thread's first use of this library's thread-local storage (and of the C++
// runtime's exception state) allocates it, and a failure there ends the
// process where nothing can catch it.  So every thread that enters the
// library secures that storage first, where a failure is still an error.
#include <cstdint>
#include <vector>

namespace vantor {

/// Scratch lists of the calling thread, kept for its life and only grown, so
/// that hot calls allocate nothing per call.  One thread-local object for all
/// of them: its destructor is registered with the C library when the thread's
/// storage is secured, not at some later first use, where a registration
/// that finds no memory would end the process.
struct ThreadScratch {
    std::vector<std::uint32_t> find_positions;    // find_row
    std::vector<std::uint32_t> upsert_positions;  // upsert
    std::vector<double> cos_sin_table;            // a model evaluation's table ...
    std::vector<double> tape_slots;               // ... and tape slots
};

/// The calling thread's scratch lists.
ThreadScratch& thread_scratch() noexcept;

/// Allocates the calling thread's thread-local storage of this library and of
/// the C++ runtime (with thread_scratch()), after probing the heap for room
/// (64 KiB taken and given back: a probe, not a reservation).  False when
/// the probe fails (nothing was touched); cheap once it has succeeded on a
/// thread.
bool secure_thread_storage() noexcept;

/// Whether secure_thread_storage() has succeeded on the calling thread.
bool thread_storage_secured() noexcept;

}  // namespace vantor
