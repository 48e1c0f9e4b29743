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
// the end, unless its export consumed the partitions.  The memory goes when
// the slot goes (the propagator is dropped) or a run of another shape starts.
#include <memory>
#include <mutex>
#include <utility>

namespace vantor {

/// A run's kept working memory; one derived type per engine instance.
struct RunScratch {
    virtual ~RunScratch() = default;
};

class RunScratchSlot {
public:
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
    std::mutex mutex_;
    std::unique_ptr<RunScratch> parked_;
};

}  // namespace vantor
