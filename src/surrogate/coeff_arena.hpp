#pragma once
// The node store of a symbolic build: the storage of its coefficient nodes,
// handed out and recycled per slot of the build's pool, and given back to the
// system whole at the end.
#include "core/pool/worker_pool.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantor {

/// The storage of the nodes one symbolic build makes, in blocks taken from
/// the system.  Each slot of the build's pool has its own stock, so that
/// threads take and give back without locking: a freed node goes to the
/// stock of the slot that frees it, which hands it out again; a stock that
/// reaches a batch goes to the slot's shared list, and a slot that runs dry
/// (no stock, its shared list and its block used up) takes another slot's
/// shared list before it maps a new block.  So which slot a task meets
/// changes little in how much is reserved: about the live nodes' high-water
/// mark and a block per slot.
/// A thread that is not doing the work of the pool the store was made for
/// uses one more slot, the loose one, under a lock.
/// While a Scope of it is open on a thread, and in the pool tasks started
/// there (all of them the work of the one pool it was made for), the node
/// constructors take their nodes from it and nodes whose last reference goes
/// return to it.  Once it is closed, references let go of there leave their
/// nodes as they are (no count is touched, nothing is freed): the nodes go
/// with the arena, which must outlive every reference to them.
class CoeffArena {
public:
    /// The storage of one node.
    static constexpr std::size_t kNodeBytes = 64;
    /// Node storage is taken from the system in blocks of this many bytes.
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 21;

    /// An arena for work on a pool of `slots` threads.
    explicit CoeffArena(std::size_t slots);
    ~CoeffArena();
    CoeffArena(const CoeffArena&) = delete;
    CoeffArena& operator=(const CoeffArena&) = delete;

    /// From now on references are let go of without touching their nodes.
    void close() noexcept {
        if (!closed_.exchange(true, std::memory_order_relaxed)) closed_arenas_.fetch_add(1, std::memory_order_relaxed);
    }
    /// Bytes held in blocks (from any thread, also while the build's tasks run).
    std::size_t reserved_bytes() const noexcept;
    /// Gives every block back to the system now, spread over the pool; only
    /// once nothing refers to a node any more (what is not given back goes
    /// at destruction).
    void release(WorkerPool& pool);

    /// Makes the arena current on this thread and in the pool work started
    /// from it, for the scope's life.
    class Scope;

    /// The current arena is closed: references let go of here leave their nodes.
    static bool closed_here() noexcept;
    /// closed_here(), at the cost of one load while no arena is closed.
    static bool leaves_nodes() noexcept {
        return closed_arenas_.load(std::memory_order_relaxed) != 0 && closed_here();
    }

private:
    friend class SymCoeff;
    friend struct CoeffArenaProbe;  // the tests' access to the slots
    struct Impl;
    /// Slots an arena has at most (its pool's, the rest share the loose one).
    static constexpr std::size_t kMaxSlots = 65534;
    /// Storage for one node, for a thread in pool slot `pool_slot`; throws
    /// std::bad_alloc.
    void* allocate(int pool_slot);
    /// Takes a node's storage back (the node is destroyed) on a thread in
    /// pool slot `pool_slot`.
    void recycle(void* storage, int pool_slot) noexcept;

    std::unique_ptr<Impl> impl_;
    std::atomic<bool> closed_{false};
    /// Closed arenas alive in the process.
    static inline std::atomic<std::uint32_t> closed_arenas_{0};
};

class CoeffArena::Scope {
public:
    explicit Scope(CoeffArena& arena) noexcept : scope_(&arena) {}

private:
    TaskContext::Scope scope_;
};

}  // namespace vantor
