#include "core/storage/large_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
}  // namespace vantor
