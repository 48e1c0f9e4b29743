#include "core/storage/large_buffer.hpp"

#include "core/memory_hook.hpp"

#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstring>
#include <utility>

namespace vantor {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

constexpr std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }

/// The mapped length of a large block of `bytes`; bad_alloc when it overflows.
std::size_t mapped_length(std::size_t bytes) {
    const std::size_t len = round_up(bytes, kHugePage);
    if (len < bytes || len + kHugePage < len) throw std::bad_alloc();
    return len;
}

/// The whole pages inside [p, p + bytes), as [first, end) addresses.
std::pair<std::uintptr_t, std::uintptr_t> whole_pages(void* p, std::size_t bytes) noexcept {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    return {round_up(start, page), (start + bytes) / page * page};
}

/// len bytes of address space starting at a 2 MiB boundary, with `prot`.
void* map_aligned_once(std::size_t len, int prot) {
    // Map one huge page more than needed and cut the block out at a 2 MiB boundary.
    void* raw = mmap(nullptr, len + kHugePage, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = round_up(start, kHugePage);
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t end = start + len + kHugePage;
    if (end > aligned + len) munmap(reinterpret_cast<void*>(aligned + len), end - (aligned + len));
    return reinterpret_cast<void*>(aligned);
}

/// map_aligned_once; without room, the memory idle slots keep is given back
/// and the mapping tried once more.
void* map_aligned(std::size_t len, int prot) {
    return allocate_or_give_back([&] { return map_aligned_once(len, prot); });
}

}  // namespace

namespace large_buffer_detail {
#ifdef VANTOR_OVERWRITE_PATTERN
bool g_overwrite_pattern = true;
#else
bool g_overwrite_pattern = false;
#endif
}  // namespace large_buffer_detail

void fill_overwrite_room_with_pattern(bool on) noexcept { large_buffer_detail::g_overwrite_pattern = on; }

void* large_block_allocate(std::size_t bytes) {
    if (bytes < kLargeBlockBytes) return ::operator new(bytes);
    const std::size_t len = mapped_length(bytes);
    void* p = map_aligned(len, PROT_READ | PROT_WRITE);
    // Advice only: without huge pages the block still works with small ones.
    madvise(p, len, MADV_HUGEPAGE);
    return p;
}

void* large_block_grow(void* p, std::size_t old_bytes, std::size_t new_bytes) {
    if (old_bytes >= kLargeBlockBytes) {
        const std::size_t old_len = mapped_length(old_bytes), len = mapped_length(new_bytes);
        if (len == old_len) return p;
        // Move the pages to an aligned range of the new length; the rest of it
        // is fresh zero-filled memory of the same mapping.
        void* target = map_aligned(len, PROT_NONE);
        void* moved = mremap(p, old_len, len, MREMAP_MAYMOVE | MREMAP_FIXED, target);
        if (moved != MAP_FAILED) {
            madvise(moved, len, MADV_HUGEPAGE);
            return moved;
        }
        munmap(target, len);
    }
    // Small blocks, or a move the system refused: copy.
    void* q = large_block_allocate(new_bytes);
    std::memcpy(q, p, old_bytes);
    large_block_release(p, old_bytes);
    return q;
}

void large_block_discard(void* p, std::size_t bytes, std::size_t prefix) noexcept {
    if (p == nullptr || bytes < kLargeBlockBytes) return;
    // Whole huge pages only: a part of one would split it.
    const std::size_t len = prefix / kHugePage * kHugePage;
    if (len != 0) madvise(p, len, MADV_DONTNEED);
}

namespace {
/// Marks the whole 2 MiB pages inside [p, p + bytes) for transparent huge pages.
void mark_huge_pages(void* p, std::size_t bytes) noexcept {
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = round_up(start, kHugePage), end = (start + bytes) / kHugePage * kHugePage;
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}
}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    if (p == nullptr || bytes < kLargeBlockBytes) return;
    mark_huge_pages(p, bytes);
}

void advise_small_pages(void* p, std::size_t bytes) noexcept {
    if (p == nullptr || bytes < kLargeBlockBytes) return;
    const auto [first, end] = whole_pages(p, bytes);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_NOHUGEPAGE);
}

void populate_pages(void* p, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
    if (p == nullptr || bytes < kLargeBlockBytes) return;
    // Advice only: a system without it faults the pages in as they are written.
    const auto [first, end] = whole_pages(p, bytes);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}

void return_free_heap() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void discard_heap_pages(void* p, std::size_t bytes) noexcept {
    if (p == nullptr || bytes < kHeapDiscardBytes) return;
    // Whole pages only: the heap's own headers around the block stay.
    const auto [first, end] = whole_pages(p, bytes);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

void empty_kept_heap_block(void* p, std::size_t bytes) noexcept {
    discard_heap_pages(p, bytes);
    // Advice only: the block refills with small pages where there are no huge ones.
    if (p != nullptr && bytes >= kHugeKeptBytes) mark_huge_pages(p, bytes);
}

void large_block_release(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    if (bytes < kLargeBlockBytes) {
        ::operator delete(p);
        return;
    }
    munmap(p, round_up(bytes, kHugePage));
}

}  // namespace vantor
