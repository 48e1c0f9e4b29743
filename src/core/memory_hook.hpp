#pragma once
// The hook through which storage reaches the memory the process keeps between
// calls (core/kept_memory): an allocation that finds no room has that memory
// given back and tries once more.  Storage knows nothing of what is kept or
// who keeps it; the service behind the hook frees it outside its own locks.
#include <new>

namespace vantor {

/// Gives back the memory kept between calls (every idle slot's scratch, the
/// free heap); true when some of it went back to the system.
bool give_back_kept_memory() noexcept;

/// alloc() (an allocation that throws std::bad_alloc when there is no room);
/// when it finds none while kept memory or free heap can be given back, they
/// are, and alloc is tried once more.
template <class Alloc>
auto allocate_or_give_back(Alloc&& alloc) {
    try {
        return alloc();
    } catch (const std::bad_alloc&) {
        if (!give_back_kept_memory()) throw;
    }
    return alloc();
}

}  // namespace vantor
