#include "core/storage/large_buffer.hpp"
#include "core/storage/large_buffer.test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

namespace vantor {
namespace {

// Blocks on either side of the mapping threshold hold what was written, huge
// blocks start at a 2 MiB boundary, and a vector growing across the threshold
// keeps its contents and the capacities of the standard allocator.
TEST(LargeBuffer, BlocksAndGrowth) {
    for (std::size_t bytes : {std::size_t{2}, kLargeBlockBytes - 1, kLargeBlockBytes, 3 * kLargeBlockBytes + 5}) {
        auto* p = static_cast<unsigned char*>(large_block_allocate(bytes));
        ASSERT_NE(p, nullptr);
        if (bytes >= kLargeBlockBytes) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (std::size_t{2} << 20), 0u);
        }
        p[0] = 1;
        p[bytes - 1] = 2;
        EXPECT_EQ(p[0] + p[bytes - 1], 3);
        large_block_release(p, bytes);
    }
    std::vector<std::uint64_t, LargeBufferAllocator<std::uint64_t>> v;
    std::vector<std::uint64_t> plain;
    for (std::uint64_t i = 0; i < 3 * kLargeBlockBytes / 8; ++i) {
        v.push_back(i * 7);
        plain.push_back(i * 7);
        ASSERT_EQ(v.capacity(), plain.capacity());
    }
    for (std::size_t i = 0; i < v.size(); i += 4099) EXPECT_EQ(v[i], plain[i]);
    EXPECT_THROW(LargeBufferAllocator<std::uint64_t>().allocate(~std::size_t{0} / 4), std::bad_array_new_length);
}

// A growable array keeps its contents while growing from small blocks through
// mapped ones (moved, not copied), its capacities are those reserve asked
// for, and copies and moves are independent of the original.
TEST(LargeBuffer, GrowableArray) {
    GrowableArray<std::uint32_t> a;
    EXPECT_EQ(a.capacity(), 0u);
    const std::size_t n = 5 * kLargeBlockBytes / 4 + 3;
    for (std::size_t size = 1; size <= n; size = size * 3 + 1) {
        const std::size_t old = a.size();
        a.reserve(size);
        EXPECT_EQ(a.capacity(), std::max(size, old));
        a.resize(size, 0);
        for (std::size_t i = old; i < size; ++i) a[i] = static_cast<std::uint32_t>(i * 2654435761u);
        for (std::size_t i = 0; i < size; i += 997) ASSERT_EQ(a[i], static_cast<std::uint32_t>(i * 2654435761u));
    }
    a.resize(a.capacity() + 1, 7);
    EXPECT_EQ(a[a.size() - 1], 7u);
    GrowableArray<std::uint32_t> b = a;
    b[0] = 99;
    EXPECT_EQ(a[0], 0u);
    EXPECT_EQ(b.size(), a.size());
    const std::span<const std::uint32_t> view = a;
    EXPECT_EQ(view.size(), a.size());
    GrowableArray<std::uint32_t> c = std::move(b);
    EXPECT_EQ(c[0], 99u);
    EXPECT_EQ(b.size(), 0u);
}

// Appending grows across the mapped-block boundary keeping every element;
// discarding a prefix (mid-page, of a small and of a mapped block) leaves the
// elements from the first whole page after it untouched and the array usable.
TEST(LargeBuffer, GrowableArrayAppendAndDiscard) {
    for (const std::size_t total : {std::size_t{1000}, 3 * kLargeBlockBytes / 4 + 5}) {
        GrowableArray<std::uint32_t> a;
        std::vector<std::uint32_t> piece(777);
        for (std::size_t at = 0; at < total; at += piece.size()) {
            const std::size_t m = std::min(piece.size(), total - at);
            for (std::size_t j = 0; j < m; ++j) piece[j] = static_cast<std::uint32_t>((at + j) * 2654435761u);
            a.append(piece.data(), m);
        }
        ASSERT_EQ(a.size(), total);
        for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(a[i], static_cast<std::uint32_t>(i * 2654435761u)) << i;
        const std::size_t cut = total / 2 + 1;
        a.discard_prefix(cut);
        // Elements of a page partly below the cut are kept.
        for (std::size_t i = cut; i < total; ++i) ASSERT_EQ(a[i], static_cast<std::uint32_t>(i * 2654435761u)) << i;
        a.discard_prefix(total + 10);  // beyond the size: the whole array
        a.append(piece.data(), 1);
        EXPECT_EQ(a[total], piece[0]);
    }
}

// Reserving with huge-page advice gives the capacity reserve gives, on either
// side of the threshold, and the room then fills like any other.
TEST(LargeBuffer, ReserveHuge) {
    for (const std::size_t n : {std::size_t{100}, 3 * kLargeBlockBytes / 8 + 1}) {
        std::vector<std::uint64_t> v;
        reserve_huge(v, n);
        EXPECT_EQ(v.capacity(), n);
        v.resize(n, 5);
        EXPECT_EQ(v[n - 1], 5u);
        advise_huge_pages(v.data(), 0);  // nothing to mark
    }
}

/// Whether the mapping holding address p is marked for huge pages (VmFlags "hg").
bool marked_for_huge_pages(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
            inside = lo <= at && at < hi;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.find(" hg") != std::string::npos;
        }
    }
    return false;
}

// Emptying for a later run keeps the capacity of a block of kHeapDiscardBytes
// or more (a std::vector and a heap-sized large-buffer vector alike) and
// frees a smaller one; a kept heap block of kHugeKeptBytes or more is marked
// for huge pages, and a kept block refills like a fresh one.
TEST(LargeBuffer, EmptiedStorageKeepsLargeCapacities) {
    for (const std::size_t n : {std::size_t{100}, kHeapDiscardBytes / 8, kHugeKeptBytes / 8 + 1000}) {
        const bool kept = n * 8 >= kHeapDiscardBytes;
        std::vector<std::uint64_t> v(n, 3);
        empty_storage(v);
        EXPECT_TRUE(v.empty());
        EXPECT_EQ(v.capacity(), kept ? n : 0u) << n;
        std::vector<std::uint64_t, LargeBufferAllocator<std::uint64_t>> w(n, 3);
        release_storage(w);
        EXPECT_TRUE(w.empty());
        EXPECT_EQ(w.capacity(), kept ? n : 0u) << n;
        if (n * 8 >= kHugeKeptBytes) {
            // The first whole huge page inside each block.
            for (const void* data : {static_cast<const void*>(v.data()), static_cast<const void*>(w.data())}) {
                const std::uintptr_t page = (reinterpret_cast<std::uintptr_t>(data) + (2u << 20) - 1) / (2u << 20) * (2u << 20);
                EXPECT_TRUE(marked_for_huge_pages(reinterpret_cast<const void*>(page))) << n;
            }
        }
        for (std::size_t i = 0; i < n; ++i) v.push_back(i), w.push_back(i);
        for (std::size_t i = 0; i < n; i += 97) ASSERT_EQ(v[i] + w[i], 2 * i);
        if (kept) {
            EXPECT_EQ(v.capacity(), n);  // refilled without growing
        }
    }
}

// The C++ tests run with the overwrite pattern on: an element that a writer
// sized with resize_for_overwrite and then missed reads as the pattern, not
// as the zero of a fresh page.
[[maybe_unused]] const bool kOverwritePatternOn = (fill_overwrite_room_with_pattern(true), true);

template <class T>
bool is_overwrite_pattern(T v) {
    if constexpr (std::is_floating_point_v<T>) return std::isnan(v);
    else return v == overwrite_pattern<T>();
}

template <class T>
class OverwritableVectorTest : public ::testing::Test {};
using OverwritableTypes = ::testing::Types<std::uint32_t, std::uint64_t, float, double>;
TYPED_TEST_SUITE(OverwritableVectorTest, OverwritableTypes);

// resize zeroes what it adds, even over room that held elements before;
// resize_for_overwrite marks what it adds with the pattern and keeps what the
// vector held.  Contents given explicitly and capacities are those of a
// standard vector.
TYPED_TEST(OverwritableVectorTest, ResizeZeroesAndResizeForOverwriteMarks) {
    using T = TypeParam;
    OverwritableVector<T> v;
    std::vector<T> plain;
    for (int i = 0; i < 1000; ++i) {
        v.push_back(static_cast<T>(i + 1));
        plain.push_back(static_cast<T>(i + 1));
        ASSERT_EQ(v.capacity(), plain.capacity());
    }
    v.resize(10);
    v.resize(1000);
    EXPECT_EQ(v.capacity(), plain.capacity());
    for (std::size_t i = 10; i < 1000; ++i) ASSERT_EQ(v[i], T{0}) << i;
    v.resize_for_overwrite(5000);
    plain.resize(5000);
    EXPECT_EQ(v.capacity(), plain.capacity());
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 10, v.begin()));
    for (std::size_t i = 1000; i < 5000; ++i) ASSERT_TRUE(is_overwrite_pattern(v[i])) << i;
    v.resize(6000, T{9});
    EXPECT_EQ(v[5999], T{9});
    const OverwritableVector<T> copy(v.begin(), v.begin() + 10), listed{T{1}, T{2}};
    EXPECT_EQ(copy, std::vector<T>(plain.begin(), plain.begin() + 10));
    EXPECT_EQ(listed, (std::vector<T>{T{1}, T{2}}));
}

}  // namespace
}  // namespace vantor
