#include "surrogate/coeff_arena.hpp"

#include "core/memory_hook.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace vantor {

namespace {

/// A free node's storage: the link of its list; at the head of a batch
/// (nodes moved to a shared list together) also the batch's size and the
/// next batch of the list.
struct FreeNode {
    FreeNode* next;
    FreeNode* next_batch;
    std::size_t count;
};

constexpr std::size_t kNodesPerBlock = CoeffArena::kBlockBytes / CoeffArena::kNodeBytes;
/// The stock at which a slot moves it to its shared list, as one batch.
constexpr std::size_t kStockNodes = 4096;

CoeffArena* current_arena() noexcept { return static_cast<CoeffArena*>(TaskContext::current().context); }

}  // namespace

struct CoeffArena::Impl {
    /// One slot's nodes.  The stock (from head) is the slot's alone; its
    /// shared list is a list of batches: the slot's stock once it reaches
    /// kStockNodes (pushed by the slot only), taken whole by the slot or by
    /// another one that ran dry.  With only those pushes and whole-list
    /// takes no batch is taken while a push is under way, so the list cannot
    /// be fooled by a reused address.
    struct alignas(64) Slot {
        FreeNode* head = nullptr;
        std::size_t count = 0;
        std::byte* next = nullptr;
        std::byte* end = nullptr;
        alignas(64) std::atomic<FreeNode*> shared{nullptr};
    };
    /// Slots 0..n-1 are the pool's; slot n serves work on no slot of the
    /// pool, under loose_mutex.
    explicit Impl(std::size_t n) : slots(n + 1), loose(n) {}

    void* take(std::size_t i) {
        Slot& s = slots[i];
        // The stock, else the slot's shared list, else the block under way,
        // else another slot's shared list, else a new block.
        if (!s.head && !refill(s, s.shared) && s.next == s.end && !steal(i)) add_block(s);
        if (FreeNode* f = s.head) {
            s.head = f->next;
            --s.count;
            return f;
        }
        void* p = s.next;
        s.next += kNodeBytes;
        return p;
    }
    void give(std::size_t i, void* p) noexcept {
        Slot& s = slots[i];
        s.head = new (p) FreeNode{s.head, nullptr, 0};
        if (++s.count < kStockNodes) return;
        s.head->count = s.count;
        s.head->next_batch = s.shared.load(std::memory_order_relaxed);
        while (!s.shared.compare_exchange_weak(s.head->next_batch, s.head, std::memory_order_release,
                                              std::memory_order_relaxed)) {
        }
        s.head = nullptr;
        s.count = 0;
    }
    /// Fills slot s's empty stock with a batch of `from` (its own shared
    /// list or another slot's); the rest of the list taken becomes s's
    /// shared list (which is empty then: only s pushes there).
    static bool refill(Slot& s, std::atomic<FreeNode*>& from) noexcept {
        if (!from.load(std::memory_order_relaxed)) return false;
        FreeNode* list = from.exchange(nullptr, std::memory_order_acquire);
        if (!list) return false;
        if (list->next_batch) s.shared.store(list->next_batch, std::memory_order_release);
        s.head = list;
        s.count = list->count;
        return true;
    }
    bool steal(std::size_t i) noexcept {
        for (std::size_t k = 1; k < slots.size(); ++k)
            if (refill(slots[i], slots[(i + k) % slots.size()].shared)) return true;
        return false;
    }
    void add_block(Slot& s) {
        const std::lock_guard<std::mutex> lock(mutex);
        // Room first, so that a mapped block is always recorded.
        if (blocks.size() == blocks.capacity()) blocks.reserve(std::max<std::size_t>(16, 2 * blocks.capacity()));
        // Mapped directly, so that the arena's end gives its pages back to the system.
        void* m = allocate_or_give_back([] {
            void* p = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            return p;
        });
        std::byte* b = static_cast<std::byte*>(m);
        blocks.push_back(b);
        s.next = b;
        s.end = b + kNodesPerBlock * kNodeBytes;
    }
    /// Whether p lies in one of the store's blocks (a check of the test tree).
    bool holds(const void* p) noexcept {
        const std::lock_guard<std::mutex> lock(mutex);
        const std::byte* q = static_cast<const std::byte*>(p);
        return std::any_of(blocks.begin(), blocks.end(), [&](const std::byte* b) { return b <= q && q < b + kBlockBytes; });
    }
    /// The arena slot of a thread in pool slot `pool_slot`: that one, else the loose one.
    std::size_t slot_of(int pool_slot) const noexcept {
        return pool_slot >= 0 && static_cast<std::size_t>(pool_slot) < loose ? static_cast<std::size_t>(pool_slot)
                                                                              : loose;
    }

    std::vector<Slot> slots;
    const std::size_t loose;
    std::mutex loose_mutex;
    std::mutex mutex;
    std::vector<std::byte*> blocks;
};

CoeffArena::CoeffArena(std::size_t slots)
    : impl_(std::make_unique<Impl>(std::min<std::size_t>(std::max<std::size_t>(slots, 1), kMaxSlots))) {}

CoeffArena::~CoeffArena() {
    for (std::byte* b : impl_->blocks)
        if (b) munmap(b, kBlockBytes);
    if (closed_.load(std::memory_order_relaxed)) closed_arenas_.fetch_sub(1, std::memory_order_relaxed);
}

void CoeffArena::release(WorkerPool& pool) {
    std::vector<std::byte*>& blocks = impl_->blocks;
    pool.for_each_range(blocks.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            munmap(blocks[i], kBlockBytes);
            blocks[i] = nullptr;
        }
    });
    // Under the lock, like every other change of the list: reserved_bytes
    // may be read meanwhile.
    const std::lock_guard<std::mutex> lock(impl_->mutex);
    blocks.clear();
}

std::size_t CoeffArena::reserved_bytes() const noexcept {
    // Under the lock that adds blocks: it may be called while tasks run.
    const std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->blocks.size() * kBlockBytes;
}

bool CoeffArena::closed_here() noexcept {
    const CoeffArena* a = current_arena();
    return a && a->closed_.load(std::memory_order_relaxed);
}

void* CoeffArena::allocate(int pool_slot) {
    Impl& m = *impl_;
    const std::size_t slot = m.slot_of(pool_slot);
    if (slot != m.loose) return m.take(slot);
    const std::lock_guard<std::mutex> lock(m.loose_mutex);
    return m.take(slot);
}

void CoeffArena::recycle(void* storage, int pool_slot) noexcept {
    Impl& m = *impl_;
#ifdef VANTOR_CHECK_NODE_STORE
    // The test tree checks that a node goes back to the store it came from:
    // in another one it would outlive its own store's blocks.
    if (!m.holds(storage)) {
        std::fprintf(stderr, "node store: a node freed into a store it does not belong to\n");
        std::abort();
    }
#endif
    const std::size_t slot = m.slot_of(pool_slot);
    if (slot != m.loose) return m.give(slot, storage);
    const std::lock_guard<std::mutex> lock(m.loose_mutex);
    m.give(slot, storage);
}

}  // namespace vantor
