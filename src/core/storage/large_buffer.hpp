#pragma once
// An allocator for the engine's big growing arrays (key positions, slot
// tables, routed rows).  Blocks of kLargeBlockBytes and more are mapped
// directly, aligned to 2 MiB and marked for transparent huge pages, so that
// filling them costs one page fault per 2 MiB instead of one per 4 KiB; the
// touched memory grows by at most one partly used huge page a block.  Smaller
// blocks come from operator new.  Contents and capacities are those of
// std::allocator: only where the memory comes from differs.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantor {

/// Blocks at least this large are mapped with huge pages.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{8} << 20;

/// bytes of memory (aligned for any object); std::bad_alloc when there is none.
void* large_block_allocate(std::size_t bytes);
/// Releases a block of large_block_allocate(bytes).
void large_block_release(void* p, std::size_t bytes) noexcept;
/// Grows a block of large_block_allocate(old_bytes) to new_bytes (> old_bytes),
/// keeping its contents; the old block is gone.  A mapped block is moved by
/// its page tables (no copy, no new faults on the pages already touched).
void* large_block_grow(void* p, std::size_t old_bytes, std::size_t new_bytes);
/// Returns to the system the whole 2 MiB pages of the first `prefix` bytes of a
/// mapped block of large_block_allocate(bytes) (which then read as zero);
/// nothing for a block from operator new.
void large_block_discard(void* p, std::size_t bytes, std::size_t prefix) noexcept;
/// Marks the whole 2 MiB pages inside [p, p + bytes) of a large heap block
/// (e.g. a std::vector's reserved storage, before it is written) for
/// transparent huge pages: one fault per 2 MiB when it is filled.  Advice
/// only; nothing for blocks below kLargeBlockBytes.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;
/// Reserves room for n elements in v, the room of a large one marked with
/// advise_huge_pages (before any of it is written).
template <class Vector>
void reserve_huge(Vector& v, std::size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), v.capacity() * sizeof(typename Vector::value_type));
}
/// Hands the heap's free pages back to the system where the C library can
/// (memory freed by other threads otherwise stays with their arenas).
void return_free_heap() noexcept;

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

/// std::allocator whose value-initialisation is default-initialisation: a
/// vector's resize(n) (without a value) leaves new elements of trivial types
/// unwritten instead of zeroing them, for arrays whose every element is
/// written after sizing.  Memory, contents given explicitly and capacities are
/// those of std::allocator.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

/// A std::vector whose resize(n) leaves trivial elements unwritten.
template <class T>
using DefaultInitVector = std::vector<T, DefaultInitAllocator<T>>;

/// Whether a and b hold the same elements (as between two std::vectors).
template <class T>
bool operator==(const DefaultInitVector<T>& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

/// A growable array of trivially copyable elements on large blocks whose
/// growth keeps the touched pages (large_block_grow) where a std::vector
/// would copy everything into fresh memory.  Capacities are exactly what
/// reserve asked for, as std::vector's reserve gives them.
template <class T>
class GrowableArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    GrowableArray() noexcept = default;
    GrowableArray(const GrowableArray& o) : GrowableArray() {
        reserve(o.size_);
        if (o.size_ != 0) std::memcpy(data_, o.data_, o.size_ * sizeof(T));
        size_ = o.size_;
    }
    GrowableArray(GrowableArray&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    GrowableArray& operator=(GrowableArray o) noexcept {
        swap(o);
        return *this;
    }
    ~GrowableArray() { large_block_release(data_, capacity_ * sizeof(T)); }

    void swap(GrowableArray& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(capacity_, o.capacity_);
    }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    operator std::span<const T>() const noexcept { return {data_, size_}; }

    /// Capacity at least n (exactly n when it grows).
    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        if (data_ == nullptr) {
            data_ = static_cast<T*>(large_block_allocate(n * sizeof(T)));
        } else {
            data_ = static_cast<T*>(large_block_grow(data_, capacity_ * sizeof(T), n * sizeof(T)));
        }
        capacity_ = n;
    }
    /// Appends the n elements at p, growing by doubling.
    void append(const T* p, std::size_t n) {
        if (size_ + n > capacity_) reserve(std::max(size_ + n, 2 * capacity_));
        if (n != 0) std::memcpy(data_ + size_, p, n * sizeof(T));
        size_ += n;
    }
    /// Elements below n are read no more: the whole 2 MiB pages they fill go
    /// back to the system (those elements then read as zero).
    void discard_prefix(std::size_t n) noexcept {
        large_block_discard(data_, capacity_ * sizeof(T), std::min(n, size_) * sizeof(T));
    }
    /// Size n; new elements are v.
    void resize(std::size_t n, T v) {
        if (n > capacity_) reserve(std::max(n, 2 * capacity_));
        std::fill(data_ + std::min(size_, n), data_ + n, v);
        size_ = n;
    }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace vantor
