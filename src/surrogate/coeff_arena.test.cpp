// The node store: storage recycled whatever slots the work meets, within the
// live nodes' high-water mark and a block per slot, and a closed store that
// leaves its nodes alone.
#include "surrogate/coeff_arena.hpp"

#include "surrogate/symcoeff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace vantor {

/// Node storage taken and given back in a slot of the test's choosing.
struct CoeffArenaProbe {
    static void* take(CoeffArena& a, int slot) { return a.allocate(slot); }
    static void give(CoeffArena& a, void* p, int slot) { a.recycle(p, slot); }
};

namespace {

/// What the store may reserve for `live` bytes of live nodes on `slots` pool slots.
std::size_t reserve_bound(std::size_t live, std::size_t slots) {
    return live + live / 4 + (slots + 1) * CoeffArena::kBlockBytes;
}

TEST(CoeffArena, ReservedStaysNearTheLiveSetWhateverSlotsTheWorkMeets) {
    // Eight partitions each replace their nodes every round, on a slot drawn
    // afresh (the loose one included): the nodes a partition frees were made
    // on other slots, and some slots free more than they take.
    constexpr int kSlots = 4;
    constexpr std::size_t kParts = 8;
    constexpr std::size_t kNodes = 20'000;
    CoeffArena arena(kSlots);
    std::vector<std::vector<void*>> parts(kParts);
    std::mt19937 rng(7);
    std::size_t peak = 0;
    for (int round = 0; round < 200; ++round) {
        for (std::vector<void*>& part : parts) {
            const int slot = static_cast<int>(rng() % (kSlots + 1)) - 1;
            for (void* p : part) CoeffArenaProbe::give(arena, p, slot);
            part.clear();
            for (std::size_t k = 0; k < kNodes; ++k) part.push_back(CoeffArenaProbe::take(arena, slot));
        }
        peak = std::max(peak, arena.reserved_bytes());
    }
    EXPECT_LE(peak, reserve_bound(kParts * kNodes * CoeffArena::kNodeBytes, kSlots));
    // No storage is handed out twice.
    std::set<void*> distinct;
    for (const std::vector<void*>& part : parts) distinct.insert(part.begin(), part.end());
    EXPECT_EQ(distinct.size(), kParts * kNodes);
}

// Nodes one slot frees serve another slot before any block is mapped for
// it: a stock that reaches a batch goes to its slot's shared list, and a dry
// slot takes another's shared list.
TEST(CoeffArena, ADrySlotTakesWhatAnotherFreedBeforeItMapsABlock) {
    constexpr std::size_t kNodes = 16'384;  // four batches, half a block
    CoeffArena arena(2);
    std::vector<void*> nodes;
    for (std::size_t k = 0; k < kNodes; ++k) nodes.push_back(CoeffArenaProbe::take(arena, 0));
    ASSERT_EQ(arena.reserved_bytes(), CoeffArena::kBlockBytes);
    for (void* p : nodes) CoeffArenaProbe::give(arena, p, 0);
    const std::set<void*> freed(nodes.begin(), nodes.end());
    nodes.clear();
    for (std::size_t k = 0; k < kNodes; ++k) nodes.push_back(CoeffArenaProbe::take(arena, 1));
    EXPECT_EQ(arena.reserved_bytes(), CoeffArena::kBlockBytes);
    EXPECT_EQ(std::set<void*>(nodes.begin(), nodes.end()), freed);
}

#ifdef VANTOR_CHECK_NODE_STORE
// A node freed into a store it did not come from (it would outlive its own
// store's blocks there) ends the test tree's process with a message.
TEST(CoeffArenaDeathTest, ANodeFreedIntoAnotherStoreIsCaught) {
    CoeffArena mine(1), other(1);
    void* node = CoeffArenaProbe::take(mine, 0);
    EXPECT_DEATH(CoeffArenaProbe::give(other, node, 0), "does not belong");
    CoeffArenaProbe::give(mine, node, 0);
}
#endif

/// A chain of `length` nodes over `leaf`: Add(Cos(...), leaf) repeated.
CoeffRef chain_over(const CoeffRef& leaf, int length) {
    CoeffRef c = sym_const(1.0);
    for (int i = 0; i < length; i += 2) c = sym_add(sym_cos(i % 3, std::move(c)), leaf);
    return c;
}

TEST(CoeffArena, PoolTasksTakeAndGiveBackNodesAcrossSlots) {
    WorkerPool pool(4);
    CoeffArena arena(pool.thread_count());
    constexpr std::size_t kGraphs = 8;
    pool.execute([&] {
        const CoeffArena::Scope scope(arena);
        const CoeffRef leaf = sym_const(0.5);
        std::vector<CoeffRef> graphs(kGraphs), before(kGraphs);
        for (int round = 0; round < 30; ++round) {
            // Each task lets go of a graph another task made in the round
            // before, and only then makes its own.
            pool.for_each_partition(graphs.size(), [&](std::size_t i) {
                before[(i + 3) % before.size()].reset();
                pool.invoke([] {}, [] {});
                graphs[i] = chain_over(leaf, 20'000);
            });
            for (const CoeffRef& g : graphs) EXPECT_TRUE(g->monomials() == 10'001);
            graphs.swap(before);
        }
        EXPECT_EQ(leaf->use_count(), 1u + kGraphs * 10'000u);
        before.clear();
        EXPECT_EQ(leaf->use_count(), 1u);
    });
    // At most kGraphs graphs of 20'001 nodes (and the leaf) were live at once,
    // whichever slots the tasks met.
    EXPECT_GT(arena.reserved_bytes(), 0u);
    const std::size_t live = (kGraphs * 20'001 + 1) * CoeffArena::kNodeBytes;
    EXPECT_LE(arena.reserved_bytes(), reserve_bound(live, pool.thread_count()));
}

// Tasks of the store's pool that call another pool: that pool's threads (and
// the task's own, while it holds that pool) have slots of the other pool,
// which must not alias the store's slots; they take the locked one.
TEST(CoeffArena, TasksOnAnotherPoolTakeTheLockedSlot) {
    WorkerPool pool(4), other(4);
    CoeffArena arena(pool.thread_count());
    pool.execute([&] {
        const CoeffArena::Scope scope(arena);
        const CoeffRef leaf = sym_const(0.25);
        std::vector<CoeffRef> graphs(4 * 4);
        for (int round = 0; round < 10; ++round) {
            pool.for_each_partition(4, [&](std::size_t i) {
                graphs[4 * i] = chain_over(leaf, 2'000);
                other.for_each_partition(3, [&](std::size_t j) {
                    graphs[4 * i + j + 1].reset();
                    graphs[4 * i + j + 1] = chain_over(leaf, 2'000);
                });
            });
            for (const CoeffRef& g : graphs) EXPECT_TRUE(g->monomials() == 1'001);
        }
        graphs.clear();
        EXPECT_EQ(leaf->use_count(), 1u);
    });
}

TEST(CoeffArena, AClosedArenaKeepsItsNodesUntilItGoes) {
    CoeffArena arena(1);
    const CoeffArena::Scope scope(arena);
    CoeffRef shared = sym_sin(1, sym_const(2.0));
    CoeffRef graph = sym_add(shared, sym_scale(3.0, shared));
    EXPECT_EQ(shared->use_count(), 3u);
    graph.reset();
    EXPECT_EQ(shared->use_count(), 1u);
    graph = sym_add(shared, chain_over(shared, 1000));
    CoeffRef extra = shared;
    const std::uint32_t held = shared->use_count();
    arena.close();
    EXPECT_TRUE(CoeffArena::closed_here());
    // Nothing is visited or freed any more; the arena takes it all.
    graph.reset();
    extra.reset();
    EXPECT_EQ(shared->use_count(), held);
    EXPECT_EQ(shared->child().value(), 2.0);
}

}  // namespace
}  // namespace vantor
