#include "core/kept_memory.hpp"

#include "core/storage/large_buffer.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vantor {

/// Freed mapped blocks kept between uses: ranges of whole 2 MiB pages at
/// 2 MiB boundaries that hold their pages.  Kept only between calls, while
/// the process holds a propagator (a slot); the ranges are unmapped outside
/// the lock, so that a give-back of many blocks holds it over no system call,
/// and nothing under the lock allocates.
struct KeptBlocks {
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
    static constexpr std::size_t kMaxRanges = 4096;
    struct Range {
        std::uintptr_t at;
        std::size_t len;
    };

    static inline std::mutex mutex;
    static inline Range ranges[kMaxRanges];
    static inline std::size_t count = 0;
    static inline std::size_t bytes = 0;
    /// The slots of the process (propagators).
    static inline std::atomic<std::size_t> holders{0};
    /// Calls in progress (KeptMemoryCall).
    static inline std::atomic<std::size_t> running{0};

    static bool keeping() noexcept {
        return holders.load(std::memory_order_relaxed) != 0 && running.load(std::memory_order_relaxed) == 0;
    }

    /// Keeps r; false when full or no longer keeping (checked under the
    /// lock, so that the last propagator's give-back misses no range).
    static bool push(Range r) noexcept {
        const std::lock_guard<std::mutex> lock(mutex);
        if (count == kMaxRanges || !keeping()) return false;
        ranges[count++] = r;
        bytes += r.len;
        return true;
    }

    /// Calls f(at, len, resident) for the maximal runs of 2 MiB pages of
    /// [at, at + len) that hold some page (resident) or none.
    template <class F>
    static void for_each_run(std::uintptr_t at, std::size_t len, F&& f) noexcept {
        static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        constexpr std::size_t kBatchUnits = 8;
        unsigned char vec[kBatchUnits * kHugePage / 4096];
        const std::size_t per_unit = kHugePage / page;
        std::uintptr_t run = at;
        bool run_resident = false;
        for (std::uintptr_t u = at; u < at + len; u += kBatchUnits * kHugePage) {
            const std::size_t batch = std::min(kBatchUnits * kHugePage, at + len - u);
            const bool known = per_unit * (batch / kHugePage) <= sizeof vec &&
                               mincore(reinterpret_cast<void*>(u), batch, vec) == 0;
            for (std::size_t k = 0; k < batch / kHugePage; ++k) {
                bool resident = true;
                if (known) resident = std::any_of(vec + k * per_unit, vec + (k + 1) * per_unit,
                                                  [](unsigned char v) { return (v & 1) != 0; });
                const std::uintptr_t unit = u + k * kHugePage;
                if (unit == at) run_resident = resident;
                if (resident != run_resident) {
                    f(run, unit - run, run_resident);
                    run = unit;
                    run_resident = resident;
                }
            }
        }
        if (at + len > run) f(run, at + len - run, run_resident);
    }

    static bool keep_block(void* p, std::size_t len) noexcept {
        if (!keeping()) return false;
        // Address space without pages spares nothing: it goes.
        for_each_run(reinterpret_cast<std::uintptr_t>(p), len, [](std::uintptr_t at, std::size_t l, bool resident) {
            if (!resident || !push({at, l})) munmap(reinterpret_cast<void*>(at), l);
        });
        return true;
    }

    static void* take_block(std::size_t len) noexcept {
        const std::lock_guard<std::mutex> lock(mutex);
        // The smallest range that holds len; a longer one gives its head.
        std::size_t best = count;
        for (std::size_t i = count; i-- > 0;) {
            if (ranges[i].len >= len && (best == count || ranges[i].len < ranges[best].len)) best = i;
            if (best != count && ranges[best].len == len) break;
        }
        if (best == count) return nullptr;
        Range& r = ranges[best];
        void* const out = reinterpret_cast<void*>(r.at);
        bytes -= len;
        if (r.len == len) {
            r = ranges[--count];
        } else {
            r.at += len;
            r.len -= len;
        }
        return out;
    }

    static std::size_t fill(void* p, std::size_t len) noexcept {
        const auto start = reinterpret_cast<std::uintptr_t>(p);
        std::size_t done = 0;
        while (done < len) {
            Range piece{};
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (count == 0) break;
                Range& r = ranges[count - 1];
                piece = {r.at, std::min(r.len, len - done)};
                bytes -= piece.len;
                if (piece.len == r.len) {
                    --count;
                } else {
                    r.at += piece.len;
                    r.len -= piece.len;
                }
            }
            if (mremap(reinterpret_cast<void*>(piece.at), piece.len, piece.len, MREMAP_MAYMOVE | MREMAP_FIXED,
                       reinterpret_cast<void*>(start + done)) == MAP_FAILED) {
                munmap(reinterpret_cast<void*>(piece.at), piece.len);
                break;
            }
            done += piece.len;
        }
        return done;
    }

    /// Unmaps every kept range; true when there was one.
    static bool give_back() noexcept {
        bool any = false;
        for (;;) {
            Range out[32];
            std::size_t n = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                while (n < 32 && count > 0) {
                    out[n++] = ranges[--count];
                    bytes -= out[n - 1].len;
                }
            }
            if (n == 0) return any;
            any = true;
            for (std::size_t i = 0; i < n; ++i) munmap(reinterpret_cast<void*>(out[i].at), out[i].len);
        }
    }

    static bool give_back_hook() noexcept { return give_back_kept_memory(); }
    static constexpr KeptPagesHook kHook{&keep_block, &take_block, &fill, &give_back_hook};
};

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

    /// Drops every parked scratch (under the locks: a destructor only frees); true when there was one.
    static bool drop_parked() noexcept {
        bool any = false;
        const std::lock_guard<std::mutex> lock(mutex);
        for (RunScratchSlot* s = newest; s; s = s->older_) {
            const std::lock_guard<std::mutex> slot(s->mutex_);
            any = any || s->parked_ != nullptr;
            s->parked_.reset();
        }
        return any;
    }

    static void before_fork() noexcept {
        mutex.lock();
        KeptBlocks::mutex.lock();
    }
    static void after_fork_in_parent() noexcept {
        KeptBlocks::mutex.unlock();
        mutex.unlock();
    }
    static void after_fork_in_child() noexcept {
        // Only the forking thread came along: a lock another thread held is
        // made new.  A slot's content is one pointer, consistent either way.
        for (RunScratchSlot* s = newest; s; s = s->older_) new (&s->mutex_) std::mutex();
        KeptBlocks::mutex.unlock();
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
    set_kept_pages_hook(&KeptBlocks::kHook);
    return true;
}();

}  // namespace

RunScratchSlot::RunScratchSlot() noexcept {
    KeptMemoryRegistry::add(*this);
    KeptBlocks::holders.fetch_add(1, std::memory_order_relaxed);
}

RunScratchSlot::~RunScratchSlot() {
    KeptMemoryRegistry::remove(*this);
    // The last propagator gone, the process keeps no blocks (and the parked
    // scratch, dropped after this, keeps none either).
    if (KeptBlocks::holders.fetch_sub(1, std::memory_order_relaxed) == 1) KeptBlocks::give_back();
}

bool give_back_kept_blocks() noexcept { return KeptBlocks::give_back(); }

KeptMemoryCall::KeptMemoryCall() noexcept { KeptBlocks::running.fetch_add(1, std::memory_order_relaxed); }

KeptMemoryCall::~KeptMemoryCall() { KeptBlocks::running.fetch_sub(1, std::memory_order_relaxed); }

std::size_t kept_block_bytes() noexcept {
    const std::lock_guard<std::mutex> lock(KeptBlocks::mutex);
    return KeptBlocks::bytes;
}

bool give_back_kept_memory() noexcept {
    (void)g_installed;
    const bool parked = KeptMemoryRegistry::drop_parked();
    const bool dropped = KeptBlocks::give_back() || parked;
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
