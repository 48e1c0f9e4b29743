#pragma once
// The working memory a propagator keeps between its calls: the partitions
// (rows, slot tables, coefficients, anticommutation indexes, scan and claim
// scratch) and the exchange grids of its latest run, emptied but with their
// capacities, so that the next run of the same shape (algebra, coefficient
// type, key width, partition count) grows nothing it already had and takes
// no fresh pages from the system.  A run of another shape drops them first.
//
// A slot holds at most one parked scratch; a run takes it (a second call
// running at the same time finds none and starts empty) and parks its own at
// the end (after an export, whose reads gave the pages back as they went,
// the partitions keep their capacities, address space, but no pages).  The
// memory goes when the slot goes (the propagator is dropped) or a run of
// another shape starts.
//
// Every slot of the process is registered, so that memory kept by one
// propagator never fails another's call: before an allocation of the engine
// gives up (operator new, through the new handler installed at load; a
// mapped block; a block of the node arena), the scratch parked in every slot
// is dropped, the free heap handed back to the system, and the allocation
// tried once more (storage asks through core/memory_hook.hpp and knows no
// more of it).  A scratch that a running call took is that call's own and is
// never touched.
//
// Fork: the registry is held across a fork (it is held only briefly, never
// while waiting on anything), and in the child every slot's lock is made new,
// for a thread that vanished at the fork may have held one; a slot's content
// is a single pointer, whole either way.
#include <memory>
#include <mutex>
#include <utility>

#include "core/memory_hook.hpp"

namespace vantor {

/// A run's kept working memory; one derived type per engine instance.
struct RunScratch {
    virtual ~RunScratch() = default;

private:
    friend struct KeptMemoryRegistry;
    /// The next scratch a give-back collected, to be dropped after its locks.
    std::unique_ptr<RunScratch> next_dropped_;
};

class RunScratchSlot {
public:
    /// An empty slot, registered process-wide.
    RunScratchSlot() noexcept;
    ~RunScratchSlot();
    RunScratchSlot(const RunScratchSlot&) = delete;
    RunScratchSlot& operator=(const RunScratchSlot&) = delete;

    /// The parked scratch, or null; the slot is empty afterwards.
    std::unique_ptr<RunScratch> take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::move(parked_);
    }
    /// Parks s, dropping what was parked before (outside the lock).
    void park(std::unique_ptr<RunScratch> s) {
        std::unique_ptr<RunScratch> old;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            old = std::exchange(parked_, std::move(s));
        }
    }

private:
    friend struct KeptMemoryRegistry;
    friend struct KeptMemoryTesting;
    std::mutex mutex_;
    std::unique_ptr<RunScratch> parked_;
    /// Neighbours in the registry (guarded by its lock).
    RunScratchSlot* older_ = nullptr;
    RunScratchSlot* newer_ = nullptr;
};

}  // namespace vantor
