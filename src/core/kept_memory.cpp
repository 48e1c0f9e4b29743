#include "core/kept_memory.hpp"

#include <pthread.h>

#include <cstdint>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vantor {

/// The slots of the process, newest first, and the fork steps that keep them
/// usable in a child.
struct KeptMemoryRegistry {
    static inline std::mutex mutex;
    static inline RunScratchSlot* newest = nullptr;

    static void add(RunScratchSlot& s) noexcept {
        const std::lock_guard<std::mutex> lock(mutex);
        s.older_ = newest;
        if (newest) newest->newer_ = &s;
        newest = &s;
    }
    static void remove(RunScratchSlot& s) noexcept {
        const std::lock_guard<std::mutex> lock(mutex);
        if (s.newer_) s.newer_->older_ = s.older_;
        else newest = s.older_;
        if (s.older_) s.older_->newer_ = s.newer_;
    }

    /// Drops every parked scratch; true when there was one.  The scratches
    /// are moved out under the locks and destroyed after them, so that a
    /// destructor that allocates, frees or gives back memory itself never
    /// waits on a lock its caller holds, and hundreds of MB going back to the
    /// system hold up no other slot.  They are chained through the scratches
    /// themselves: a give-back may run where nothing can be allocated.
    static bool drop_parked() noexcept {
        std::unique_ptr<RunScratch> dropped;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            for (RunScratchSlot* s = newest; s; s = s->older_) {
                const std::lock_guard<std::mutex> slot(s->mutex_);
                if (!s->parked_) continue;
                s->parked_->next_dropped_ = std::move(dropped);
                dropped = std::move(s->parked_);
            }
        }
        const bool any = dropped != nullptr;
        // One at a time, unlinked first: a long chain never recurses.
        while (dropped) {
            std::unique_ptr<RunScratch> next = std::move(dropped->next_dropped_);
            dropped = std::move(next);
        }
        return any;
    }

    static void before_fork() noexcept { mutex.lock(); }
    static void after_fork_in_parent() noexcept { mutex.unlock(); }
    static void after_fork_in_child() noexcept {
        // Only the forking thread came along: a lock another thread held is
        // made new.  A slot's content is one pointer, consistent either way.
        for (RunScratchSlot* s = newest; s; s = s->older_) new (&s->mutex_) std::mutex();
        mutex.unlock();
    }
};

namespace {

#if defined(__GLIBC__)
// The heap the arenas hold from the system, as glibc counts it.  Before 2.33
// glibc has only mallinfo, whose int fields wrap past 2 GiB: there the count is
// taken modulo 2^32 and a shrink is a difference below 2^31.
#if __GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33)
std::size_t heap_count() noexcept { return mallinfo2().arena; }
bool heap_shrank(std::size_t before, std::size_t after) noexcept { return after < before; }
#else
std::uint32_t heap_count() noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return static_cast<std::uint32_t>(mallinfo().arena);
#pragma GCC diagnostic pop
}
bool heap_shrank(std::uint32_t before, std::uint32_t after) noexcept {
    const std::uint32_t drop = before - after;
    return drop != 0 && drop < (std::uint32_t{1} << 31);
}
#endif
#endif

std::new_handler g_previous_new_handler = nullptr;

/// operator new found no room: kept memory goes and the allocation is tried
/// again; with none left, the handler installed before ours decides, or the
/// allocation fails.
void give_back_before_failing() {
    if (give_back_kept_memory()) return;
    if (g_previous_new_handler) {
        g_previous_new_handler();
        return;
    }
    throw std::bad_alloc();
}

/// Set at load, so that a fork never finds them half made.
const bool g_installed = [] {
    pthread_atfork(&KeptMemoryRegistry::before_fork, &KeptMemoryRegistry::after_fork_in_parent,
                   &KeptMemoryRegistry::after_fork_in_child);
    const std::new_handler previous = std::set_new_handler(&give_back_before_failing);
    if (previous != &give_back_before_failing) g_previous_new_handler = previous;
    return true;
}();

}  // namespace

RunScratchSlot::RunScratchSlot() noexcept { KeptMemoryRegistry::add(*this); }

RunScratchSlot::~RunScratchSlot() { KeptMemoryRegistry::remove(*this); }

bool give_back_kept_memory() noexcept {
    (void)g_installed;
    const bool dropped = KeptMemoryRegistry::drop_parked();
#if defined(__GLIBC__)
    // Freed heap (that of other threads' arenas, and what was just dropped)
    // is of no use to the failing allocation until it goes back to the
    // system.  Only a heap that shrank counts, so that the new handler's
    // rounds end.
    const auto before = heap_count();
    malloc_trim(0);
    return dropped || heap_shrank(before, heap_count());
#else
    return dropped;
#endif
}

}  // namespace vantor
