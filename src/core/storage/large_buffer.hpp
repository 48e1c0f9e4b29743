#pragma once
// An allocator for the engine's big growing arrays (key positions, slot
// tables, routed rows).  Blocks of kLargeBlockBytes and more are mapped
// directly, aligned to 2 MiB and marked for transparent huge pages, so that
// filling them costs one page fault per 2 MiB instead of one per 4 KiB; the
// touched memory grows by at most one partly used huge page a block.  Smaller
// blocks come from operator new.  Contents and capacities are those of
// std::allocator: only where the memory comes from differs.
#include <cstddef>
#include <new>

namespace vantor {

/// Blocks at least this large are mapped with huge pages.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{8} << 20;

/// bytes of memory (aligned for any object); std::bad_alloc when there is none.
void* large_block_allocate(std::size_t bytes);
/// Releases a block of large_block_allocate(bytes).
void large_block_release(void* p, std::size_t bytes) noexcept;

template <class T>
struct LargeBufferAllocator {
    using value_type = T;

    LargeBufferAllocator() noexcept = default;
    template <class U>
    LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(large_block_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { large_block_release(p, n * sizeof(T)); }

    template <class U>
    friend bool operator==(const LargeBufferAllocator&, const LargeBufferAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace vantor
