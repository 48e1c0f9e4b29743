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
#include <initializer_list>
#include <limits>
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
/// large_block_discard over the first `count` of the `capacity` elements at p
/// (a block of large_block_allocate(capacity * sizeof(T))).  The elements
/// stay where they are and read as zero, so none of them may own anything
/// its destructor would let go of: the zeroed copy would never let go.
template <class T>
void discard_leading_elements(T* p, std::size_t capacity, std::size_t count) noexcept {
    static_assert(std::is_trivially_destructible_v<T>, "pages handed back under elements with a destructor");
    large_block_discard(p, capacity * sizeof(T), count * sizeof(T));
}
/// Marks the whole 2 MiB pages inside [p, p + bytes) of a large heap block
/// (e.g. a std::vector's reserved storage, before it is written) for
/// transparent huge pages: one fault per 2 MiB when it is filled.  Advice
/// only; nothing for blocks below kLargeBlockBytes.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;
/// Marks the whole pages inside [p, p + bytes) of a large block that nothing
/// has touched yet (another library's fresh array) for small pages, and
/// populate_pages faults them in for writing in one call.  On virtual
/// machines that hand free memory back to their host, a fresh huge page is
/// faulted in from the host page by page; small pages come from the guest's
/// own free memory, and one call for many of them spares a fault each.
/// Advice only; nothing for blocks below kLargeBlockBytes.
void advise_small_pages(void* p, std::size_t bytes) noexcept;
void populate_pages(void* p, std::size_t bytes) noexcept;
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
/// Heap blocks at least this large that the export is done with give their
/// pages back there (empty_storage, release_storage).
inline constexpr std::size_t kHeapDiscardBytes = std::size_t{64} << 10;
/// Returns to the system the whole pages inside [p, p + bytes) of a heap block
/// that holds no live element (they then read as zero); nothing below
/// kHeapDiscardBytes.  The thread done with the block pays for its pages,
/// rather than one trim of the whole heap (return_free_heap) on one thread
/// later.
void discard_heap_pages(void* p, std::size_t bytes) noexcept;
/// Gives back the pages of a heap block that is kept, empty, for a later run
/// (discard_heap_pages); one of kHugeKeptBytes or more is marked for huge
/// pages, so that the run faults it in 2 MiB at a time rather than 4 KiB.
void empty_kept_heap_block(void* p, std::size_t bytes) noexcept;
/// Kept heap blocks at least this large (two huge pages) are refilled with huge pages.
inline constexpr std::size_t kHugeKeptBytes = std::size_t{4} << 20;
/// Empties v for a later run: a block of kHeapDiscardBytes or more keeps its
/// capacity (address space only) and gives its pages back, so that the next
/// run fills it without growing it again (empty_kept_heap_block); a smaller
/// one is freed.
template <class T, class Alloc>
void empty_storage(std::vector<T, Alloc>& v) noexcept {
    v.clear();
    if (v.capacity() * sizeof(T) >= kHeapDiscardBytes) {
        empty_kept_heap_block(v.data(), v.capacity() * sizeof(T));
    } else {
        std::vector<T, Alloc>().swap(v);
    }
}

/// Whether a block of large_block_allocate(bytes) is mapped (a mapping of its
/// own, which gives its pages back whole huge pages at a time).
constexpr bool is_mapped_block(std::size_t bytes) noexcept { return bytes >= kLargeBlockBytes; }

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

/// A std::vector whose large storage is a mapped block: it fills with huge
/// pages (one fault per 2 MiB, not per 4 KiB) and goes back to the system
/// when freed, instead of staying with the heap.
template <class T>
using LargeVector = std::vector<T, LargeBufferAllocator<T>>;

/// LargeBufferAllocator whose construction without a value leaves a trivial
/// element unwritten (default-initialisation); OverwritableVector's
/// resize_for_overwrite is what calls it.  Capacities are those of
/// std::allocator; a large array is a mapped block, so that a term sum's
/// arrays go back to the system when it is dropped instead of staying with
/// the heap's top.
template <class T>
struct DefaultInitAllocator : LargeBufferAllocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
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

namespace large_buffer_detail {
/// Whether resize_for_overwrite fills the elements it adds with a pattern.
extern bool g_overwrite_pattern;
}  // namespace large_buffer_detail

/// Turns the pattern of resize_for_overwrite on or off, before any array is
/// sized (the C++ tests turn it on; debug builds start with it on).
void fill_overwrite_room_with_pattern(bool on) noexcept;

/// The pattern that marks an element nobody wrote: a quiet NaN for floating
/// types (it survives every sum), 0xA5 in every byte otherwise.
template <class T>
T overwrite_pattern() noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        return std::numeric_limits<T>::quiet_NaN();
    } else {
        T v;
        std::memset(&v, 0xA5, sizeof v);
        return v;
    }
}

/// A vector of trivial elements (the store's arrays).  resize(n) zeroes new
/// elements as std::vector's does; resize_for_overwrite(n) leaves them
/// unwritten, for a writer that writes every one of them next: sizing a
/// large array without zeroing spares a pass over memory about to be
/// written.  Where the pattern is on, resize_for_overwrite fills them with
/// overwrite_pattern, so that an element the writer misses fails a test
/// instead of reading as the zero of a fresh page.
template <class T>
class OverwritableVector : private std::vector<T, DefaultInitAllocator<T>> {
    static_assert(std::is_trivial_v<T>);
    using Base = std::vector<T, DefaultInitAllocator<T>>;

public:
    using typename Base::const_iterator;
    using typename Base::const_pointer;
    using typename Base::const_reference;
    using typename Base::difference_type;
    using typename Base::iterator;
    using typename Base::pointer;
    using typename Base::reference;
    using typename Base::size_type;
    using typename Base::value_type;

    OverwritableVector() noexcept = default;
    OverwritableVector(std::initializer_list<T> values) : Base(values) {}
    template <class It>
    OverwritableVector(It first, It last) : Base(first, last) {}

    using Base::back;
    using Base::begin;
    using Base::capacity;
    using Base::clear;
    using Base::data;
    using Base::empty;
    using Base::end;
    using Base::insert;
    using Base::push_back;
    using Base::reserve;
    using Base::shrink_to_fit;
    using Base::size;
    using Base::operator[];

    /// Size n; new elements are zero.
    void resize(size_type n) { Base::resize(n, T{}); }
    /// Size n; new elements are v.
    void resize(size_type n, const T& v) { Base::resize(n, v); }
    /// Size n; new elements are left for the caller to write, every one.
    void resize_for_overwrite(size_type n) {
        const size_type old = size();
        Base::resize(n);
        if (large_buffer_detail::g_overwrite_pattern && n > old) [[unlikely]]
            std::fill(data() + old, data() + n, overwrite_pattern<T>());
    }

    friend bool operator==(const OverwritableVector& a, const OverwritableVector& b) {
        return static_cast<const Base&>(a) == static_cast<const Base&>(b);
    }
};

/// Empties v: storage that is a mapped block keeps its capacity but gives its
/// pages back; heap storage is emptied as empty_storage does.  The elements
/// are destroyed first, so any element type will do.
template <class T>
void release_storage(std::vector<T, LargeBufferAllocator<T>>& v) noexcept {
    const std::size_t bytes = v.capacity() * sizeof(T);
    if (!is_mapped_block(bytes)) return empty_storage(v);
    v.clear();
    large_block_discard(v.data(), bytes, bytes);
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
    /// Room for n more elements after the last, growing by doubling: the
    /// caller writes up to n elements there, then commit(count written).
    T* extend(std::size_t n) {
        if (size_ + n > capacity_) reserve(std::max(size_ + n, 2 * capacity_));
        return data_ + size_;
    }
    /// The first n elements of the room extend gave are written: the size grows by n.
    void commit(std::size_t n) noexcept { size_ += n; }
    /// Elements below n are read no more: the whole 2 MiB pages they fill go
    /// back to the system (those elements then read as zero).
    void discard_prefix(std::size_t n) noexcept {
        discard_leading_elements(data_, capacity_, std::min(n, size_));
    }
    /// Size 0; the capacity stays.
    void clear() noexcept { size_ = 0; }
    /// Size 0.  A mapped block keeps its capacity (address space) but gives
    /// its pages back; a smaller one is freed.
    void release() noexcept {
        size_ = 0;
        if (is_mapped_block(capacity_ * sizeof(T))) {
            discard_leading_elements(data_, capacity_, capacity_);
        } else {
            discard_heap_pages(data_, capacity_ * sizeof(T));
            GrowableArray().swap(*this);
        }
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
