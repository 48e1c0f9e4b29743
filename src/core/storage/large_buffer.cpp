#include "core/storage/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace vantor {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

constexpr std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }

}  // namespace

void* large_block_allocate(std::size_t bytes) {
    if (bytes < kLargeBlockBytes) return ::operator new(bytes);
    const std::size_t len = round_up(bytes, kHugePage);
    if (len < bytes || len + kHugePage < len) throw std::bad_alloc();
    // Map one huge page more than needed and cut the block out at a 2 MiB boundary.
    void* raw = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = round_up(start, kHugePage);
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t end = start + len + kHugePage;
    if (end > aligned + len) munmap(reinterpret_cast<void*>(aligned + len), end - (aligned + len));
    // Advice only: without huge pages the block still works with small ones.
    madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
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
