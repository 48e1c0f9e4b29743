#include "core/kept_memory.hpp"

#include "core/pool/pool_testing.test.hpp"
#include "core/storage/large_buffer.hpp"
#include "core/storage/operator_index.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vantor {

/// The lock of a slot, for the tests that hold it across a fork.
struct KeptMemoryTesting {
    static std::mutex& lock_of(RunScratchSlot& s) { return s.mutex_; }
};

namespace {

/// A scratch that counts its drops and holds `bytes` of address space (untouched).
struct Counted final : RunScratch {
    explicit Counted(std::atomic<int>& drops, std::size_t bytes = 0) : drops_(drops) { room.reserve(bytes); }
    ~Counted() override { ++drops_; }
    std::atomic<int>& drops_;
    std::vector<char> room;
};

using pool_testing::in_child;

TEST(KeptMemory, GivingBackDropsWhatIdleSlotsKeepAndNothingACallTook) {
    std::atomic<int> idle_drops{0}, taken_drops{0};
    RunScratchSlot idle, running;
    idle.park(std::make_unique<Counted>(idle_drops));
    running.park(std::make_unique<Counted>(taken_drops));
    std::unique_ptr<RunScratch> in_use = running.take();  // a call runs on it
    EXPECT_TRUE(give_back_kept_memory());
    EXPECT_EQ(idle_drops.load(), 1);
    EXPECT_EQ(taken_drops.load(), 0);
    EXPECT_EQ(idle.take(), nullptr);
    // The call parks its memory again; nothing else was kept.
    running.park(std::move(in_use));
    EXPECT_TRUE(give_back_kept_memory());
    EXPECT_EQ(taken_drops.load(), 1);
    EXPECT_EQ(running.take(), nullptr);
}

TEST(KeptMemory, ASlotIsUsableInAChildForkedWhileAnotherThreadHeldItsLock) {
    RunScratchSlot slot;
    std::atomic<int> drops{0};
    slot.park(std::make_unique<Counted>(drops));
    std::atomic<bool> held{false}, forked{false};
    std::thread holder([&] {
        const std::lock_guard<std::mutex> lock(KeptMemoryTesting::lock_of(slot));
        held = true;
        while (!forked) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    const std::string error = in_child([&]() -> std::string {
        std::unique_ptr<RunScratch> got = slot.take();
        if (!got) return "the parked scratch was lost";
        slot.park(std::move(got));
        give_back_kept_memory();
        return drops == 1 ? "" : "the scratch parked in the child was not given back";
    });
    forked = true;
    holder.join();
    EXPECT_EQ(error, "");
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

/// A written (resident) large block of `bytes`, freed.
void free_written_block(std::size_t bytes, unsigned char fill = 0xFF) {
    void* p = large_block_allocate(bytes);
    std::memset(p, fill, bytes);
    large_block_release(p, bytes);
}

// A freed block is kept only between calls of a live propagator, and the next
// block of its length is that block; the last propagator takes it all away.
TEST(KeptMemory, FreedBlocksAreKeptBetweenCallsForTheNextOnes) {
    ASSERT_EQ(kept_block_bytes(), 0u);
    free_written_block(32 * kMiB);
    EXPECT_EQ(kept_block_bytes(), 0u) << "kept without a propagator";
    {
        RunScratchSlot propagator;
        {
            const KeptMemoryCall call;
            free_written_block(32 * kMiB);
            EXPECT_EQ(kept_block_bytes(), 0u) << "kept while a call runs";
        }
        void* p = large_block_allocate(32 * kMiB);
        std::memset(p, 1, 32 * kMiB);
        large_block_release(p, 32 * kMiB);
        EXPECT_EQ(kept_block_bytes(), 32 * kMiB);
        void* q = large_block_allocate(32 * kMiB);
        EXPECT_EQ(q, p);
        EXPECT_EQ(kept_block_bytes(), 0u);
        large_block_release(q, 32 * kMiB);
        // A longer block takes the kept pages for its head.
        void* r = large_block_allocate(48 * kMiB);
        EXPECT_EQ(kept_block_bytes(), 0u);
        std::memset(r, 2, 48 * kMiB);
        large_block_release(r, 48 * kMiB);
        EXPECT_EQ(kept_block_bytes(), 48 * kMiB);
        // Fewer calls' worth is asked for: the kept memory goes.
        EXPECT_TRUE(give_back_kept_blocks());
        EXPECT_EQ(kept_block_bytes(), 0u);
        free_written_block(32 * kMiB);
        EXPECT_EQ(kept_block_bytes(), 32 * kMiB);
    }
    EXPECT_EQ(kept_block_bytes(), 0u) << "kept after the last propagator went";
}

// An index whose pages went back after its last read takes kept pages (of
// another block's leftover values) when reset, and reads as a fresh one.
TEST(KeptMemory, AnIndexRefilledFromKeptPagesFindsOnlyItsNewRows) {
    RunScratchSlot propagator;
    using Index = OperatorIndex<1>;
    const auto key = [](std::uint64_t i) {
        PackedString<1> k;
        k.words[0] = i * 0x9E3779B97F4A7C15ull | 1;
        return k;
    };
    Index index(4);
    constexpr std::uint64_t kRows = 1 << 20;  // a mapped slot table and position rows
    for (std::uint64_t i = 0; i < kRows; ++i) {
        const auto r = index.push_row(key(i));
        ASSERT_TRUE(r);
        index.insert_slot(*r, packed_hash(key(i)));
    }
    index.release_rows();
    free_written_block(64 * kMiB, 0x5A);
    ASSERT_GT(kept_block_bytes(), 0u);
    index.reset(4);
    EXPECT_LT(kept_block_bytes(), 64 * kMiB) << "nothing was refilled";
    ASSERT_TRUE(std::all_of(index.slots().begin(), index.slots().end(),
                            [](const IndexSlot& e) { return e.row == kEmptyRow && e.hash32 == 0; }));
    for (std::uint64_t i = kRows; i < kRows + 1000; ++i) {
        const auto r = index.push_row(key(i));
        ASSERT_TRUE(r);
        index.insert_slot(*r, packed_hash(key(i)));
    }
    for (std::uint64_t i = 0; i < 1000; ++i) EXPECT_FALSE(index.find(key(i), packed_hash(key(i)))) << i;
    for (std::uint64_t i = kRows; i < kRows + 1000; ++i) {
        const auto r = index.find(key(i), packed_hash(key(i)));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, i - kRows);
        EXPECT_EQ(index.row_string(*r), key(i));
    }
}

/// The allocations of the engine that give kept memory back before failing.
const std::vector<std::pair<const char*, std::function<void(std::size_t)>>> kAllocations = {
    {"operator new",
     [](std::size_t bytes) {
         char* volatile p = new char[bytes];  // volatile: the pair is not optimised away
         delete[] p;
     }},
    {"large block", [](std::size_t bytes) { large_block_release(large_block_allocate(bytes), bytes); }},
};

TEST(KeptMemory, AnAllocationWithoutRoomSucceedsOnceIdleMemoryIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator ends the process at an address-space limit";
#endif
    constexpr std::size_t kKept = std::size_t{256} << 20, kAsked = std::size_t{192} << 20;
    for (const auto& [name, allocate] : kAllocations) {
        const std::string error = in_child([&]() -> std::string {
            std::atomic<int> drops{0};
            RunScratchSlot slot;
            slot.park(std::make_unique<Counted>(drops, kKept));
            // Room for 64 MiB more than the process holds now: the request
            // fits only once the kept 256 MiB are gone.
            if (!pool_testing::limit_address_space(std::size_t{64} << 20)) return "setrlimit";
            try {
                allocate(kAsked);
            } catch (const std::bad_alloc&) {
                return std::string(name) + ": no room although kept memory was idle";
            }
            return drops == 1 ? "" : std::string(name) + ": the kept memory was not given back";
        });
        EXPECT_EQ(error, "") << name;
    }
}

TEST(KeptMemory, AnAllocationWithoutRoomSucceedsOnceKeptBlocksAreGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator ends the process at an address-space limit";
#endif
    constexpr std::size_t kKept = 256 * kMiB, kAsked = 288 * kMiB;
    for (const auto& [name, allocate] : kAllocations) {
        const std::string error = in_child([&]() -> std::string {
            RunScratchSlot propagator;
            free_written_block(kKept);
            if (kept_block_bytes() != kKept) return "the block was not kept";
            if (!pool_testing::limit_address_space(64 * kMiB)) return "setrlimit";
            try {
                allocate(kAsked);
            } catch (const std::bad_alloc&) {
                return std::string(name) + ": no room although a kept block was idle";
            }
            return "";
        });
        EXPECT_EQ(error, "") << name;
    }
}

}  // namespace
}  // namespace vantor
