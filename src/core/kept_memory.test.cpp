#include "core/kept_memory.hpp"

#include "core/pool/pool_testing.test.hpp"
#include "core/storage/large_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

/// A scratch whose destruction checks that it runs outside the locks of the
/// kept memory: its slot's lock is free (tried from another thread), and a
/// give-back of its own, as an allocation failing inside a destructor makes,
/// returns instead of waiting on the registry's lock.
struct LockChecking final : RunScratch {
    LockChecking(RunScratchSlot& slot, std::string& error) : slot_(slot), error_(error) {}
    ~LockChecking() override {
        bool slot_free = false;
        std::thread([&] {
            std::mutex& m = KeptMemoryTesting::lock_of(slot_);
            slot_free = m.try_lock();
            if (slot_free) m.unlock();
        }).join();
        if (!slot_free) {
            error_ = "a scratch was destroyed under its slot's lock";
            return;
        }
        give_back_kept_memory();
    }
    RunScratchSlot& slot_;
    std::string& error_;
};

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

TEST(KeptMemory, AGiveBackDestroysWhatItDropsOutsideItsLocks) {
    // In a child: a drop under the registry's lock would never return.
    const std::string error = in_child([]() -> std::string {
        std::string found;
        std::atomic<int> drops{0};
        RunScratchSlot first, checked, last;
        first.park(std::make_unique<Counted>(drops));
        checked.park(std::make_unique<LockChecking>(checked, found));
        last.park(std::make_unique<Counted>(drops));
        if (!give_back_kept_memory()) return "nothing was given back";
        if (!found.empty()) return found;
        if (drops != 2) return "not every parked scratch was dropped";
        return first.take() || checked.take() || last.take() ? "a slot still holds its scratch" : "";
    });
    EXPECT_EQ(error, "");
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

}  // namespace
}  // namespace vantor
