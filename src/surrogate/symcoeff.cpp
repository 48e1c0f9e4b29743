#include "surrogate/symcoeff.hpp"

#include "core/errors.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

namespace vantor {

static_assert(sizeof(SymCoeff) == 64, "a node fills one cache line");

namespace {

/// A recycled node's storage: the link of its free list.
struct FreeNode {
    FreeNode* next;
};

/// Node storage is taken from the system in blocks of this many bytes.
constexpr std::size_t kBlockBytes = std::size_t{1} << 21;
constexpr std::size_t kNodesPerBlock = kBlockBytes / sizeof(SymCoeff);

CoeffArena* current_arena() noexcept { return static_cast<CoeffArena*>(TaskContext::current().context); }

}  // namespace

struct CoeffArena::Impl {
    /// One slot's nodes.  A node goes back to the slot that made it (its
    /// home), so that each slot's nodes stay together in its own blocks as
    /// the heap's per-thread arenas keep them: the slot itself puts it on
    /// its own list, any other thread on the slot's shared list.
    struct alignas(64) Slot {
        FreeNode* free = nullptr;
        std::byte* next = nullptr;
        std::byte* end = nullptr;
        alignas(64) std::atomic<FreeNode*> returned{nullptr};
    };
    /// Slots 0..n-1 are the pool's; slot n serves work on no slot of the
    /// pool, under loose_mutex.
    explicit Impl(std::size_t n) : slots(n + 1), loose(n) {}

    void* take(Slot& s) {
        if (!s.free) s.free = s.returned.exchange(nullptr, std::memory_order_acquire);
        if (FreeNode* f = s.free) {
            s.free = f->next;
            return f;
        }
        if (s.next == s.end) add_block(s);
        void* p = s.next;
        s.next += sizeof(SymCoeff);
        return p;
    }
    void add_block(Slot& s) {
        const std::lock_guard<std::mutex> lock(mutex);
        blocks.reserve(blocks.size() + 1);
        // Mapped directly, so that the arena's end gives its pages back to the system.
        void* m = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        std::byte* b = static_cast<std::byte*>(m);
        blocks.push_back(b);
        s.next = b;
        s.end = b + kNodesPerBlock * sizeof(SymCoeff);
    }
    /// Only pushes and whole-list takes: no node is taken while a push is
    /// under way, so the list cannot be fooled by a reused address.
    static void give_back(Slot& home, void* p) noexcept {
        FreeNode* f = new (p) FreeNode{home.returned.load(std::memory_order_relaxed)};
        while (!home.returned.compare_exchange_weak(f->next, f, std::memory_order_release, std::memory_order_relaxed)) {
        }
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
    blocks.clear();
}

std::size_t CoeffArena::reserved_bytes() const noexcept { return impl_->blocks.size() * kBlockBytes; }

bool CoeffArena::closed_here() noexcept {
    const CoeffArena* a = current_arena();
    return a && a->closed_.load(std::memory_order_relaxed);
}

void* CoeffArena::allocate(int pool_slot, std::uint16_t& home) {
    Impl& m = *impl_;
    const std::size_t slot = slot_of(pool_slot);
    home = static_cast<std::uint16_t>(slot);
    if (slot != m.loose) return m.take(m.slots[slot]);
    const std::lock_guard<std::mutex> lock(m.loose_mutex);
    return m.take(m.slots[slot]);
}

void CoeffArena::recycle(SymCoeff* n, int pool_slot) noexcept {
    Impl& m = *impl_;
    const std::size_t home = n->home_;
    n->~SymCoeff();
    Impl::Slot& s = m.slots[home];
    if (home != m.loose && home == slot_of(pool_slot)) {
        s.free = new (n) FreeNode{s.free};
        return;
    }
    Impl::give_back(s, n);
}

std::size_t CoeffArena::slot_of(int pool_slot) const noexcept {
    const std::size_t n = impl_->loose;
    return pool_slot >= 0 && static_cast<std::size_t>(pool_slot) < n ? static_cast<std::size_t>(pool_slot) : n;
}

SymCoeff* SymCoeff::make() {
    const TaskContext::Here here = TaskContext::current();
    CoeffArena* a = static_cast<CoeffArena*>(here.context);
    if (!a) return new SymCoeff;
    std::uint16_t home = 0;
    void* storage = a->allocate(here.slot, home);
    SymCoeff* n = new (storage) SymCoeff;
    n->pooled_ = true;
    n->home_ = home;
    return n;
}

void SymCoeff::destroy(SymCoeff* n) noexcept {
    if (!n->pooled_) {
        delete n;
        return;
    }
    // A pooled node is only let go of inside its build's scope; without one
    // its storage waits for the arena.
    const TaskContext::Here here = TaskContext::current();
    if (CoeffArena* a = static_cast<CoeffArena*>(here.context)) a->recycle(n, here.slot);
}

void SymCoeff::acquire() const {
    std::uint32_t n = refs_.load(std::memory_order_relaxed);
    do {
        check_invariant(n != std::numeric_limits<std::uint32_t>::max(), "coefficient node reference count overflowed");
    } while (!refs_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
}

bool SymCoeff::release_last() const noexcept {
    // The sole holder takes the node without a decrement; otherwise the
    // decrement may still turn out to be the last one (another holder let go
    // in between).
    std::uint32_t one = 1;
    if (refs_.compare_exchange_strong(one, 0, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

SymCoeff* SymCoeff::take_operand() noexcept {
    SymCoeff* op = nullptr;
    switch (tag_) {
        case SymCoeffOp::Const:
            break;
        case SymCoeffOp::Add:
            if (second_) {
                op = second_;
                second_ = nullptr;
            } else {
                op = first_;
                first_ = nullptr;
            }
            break;
        case SymCoeffOp::Scale:
            op = second_;
            second_ = nullptr;
            break;
        case SymCoeffOp::Cos:
        case SymCoeffOp::Sin:
            op = first_;
            first_ = nullptr;
            break;
    }
    return op;
}

void drop_coefficient_dag(SymCoeff* node) noexcept {
    CoeffRelease release;
    release.own(node);
    std::size_t unbounded = std::numeric_limits<std::size_t>::max();
    release.run(unbounded);
}

CoeffRelease::CoeffRelease(CoeffRef c) noexcept {
    SymCoeff* n = c.release_to_parent();
    if (n && !CoeffArena::leaves_nodes() && n->release_last()) own(n);
}

CoeffRelease& CoeffRelease::operator=(CoeffRelease&& o) noexcept {
    if (this != &o) {
        std::size_t unbounded = std::numeric_limits<std::size_t>::max();
        run(unbounded);
        top_ = o.top_;
        o.top_ = nullptr;
    }
    return *this;
}

CoeffRelease::~CoeffRelease() {
    std::size_t unbounded = std::numeric_limits<std::size_t>::max();
    run(unbounded);
}

void CoeffRelease::own(SymCoeff* n) noexcept {
    if (n->tag_ == SymCoeffOp::Const) {
        SymCoeff::destroy(n);
    } else {
        n->next_ = top_;
        top_ = n;
    }
}

bool CoeffRelease::run(std::size_t& budget) noexcept {
    // What is left stays with a closed arena.
    if (top_ && CoeffArena::leaves_nodes()) top_ = nullptr;
    for (; top_ && budget > 0; --budget) {
        if (SymCoeff* op = top_->take_operand()) {
            if (op->release_last()) own(op);
        } else {
            SymCoeff* done = top_;
            top_ = top_->next_;
            SymCoeff::destroy(done);
        }
    }
    return top_ == nullptr;
}

CoeffRef sym_const(double c) {
    SymCoeff* n = SymCoeff::make();
    n->tag_ = SymCoeffOp::Const;
    n->monomials_ = 1;
    n->bound_ = std::fabs(c);
    n->number_ = c;
    return CoeffRef(n);
}

CoeffRef sym_add(CoeffRef a, CoeffRef b) {
    check_invariant(a && b, "operand of a new coefficient node is empty");
    SymCoeff* n = SymCoeff::make();
    n->tag_ = SymCoeffOp::Add;
    n->monomials_ = sat_add_u128(a->monomials(), b->monomials());
    n->bound_ = std::fmax(a->bound(), b->bound());
    n->min_factors_ = std::min(a->min_factors(), b->min_factors());
    n->max_factors_ = std::max(a->max_factors(), b->max_factors());
    n->first_ = a.release_to_parent();
    n->second_ = b.release_to_parent();
    return CoeffRef(n);
}

CoeffRef sym_scale(double c, CoeffRef x) {
    check_invariant(bool(x), "operand of a new coefficient node is empty");
    SymCoeff* n = SymCoeff::make();
    n->tag_ = SymCoeffOp::Scale;
    n->monomials_ = x->monomials();
    n->bound_ = std::fabs(c) * x->bound();
    n->min_factors_ = x->min_factors();
    n->max_factors_ = x->max_factors();
    n->number_ = c;
    n->second_ = x.release_to_parent();
    return CoeffRef(n);
}

CoeffRef sym_trig(SymCoeffOp tag, std::uint32_t p, CoeffRef x) {
    check_invariant(bool(x), "operand of a new coefficient node is empty");
    check_invariant(tag == SymCoeffOp::Cos || tag == SymCoeffOp::Sin, "trigonometric node must be Cos or Sin");
    SymCoeff* n = SymCoeff::make();
    n->tag_ = tag;
    n->param_ = p;
    n->monomials_ = x->monomials();
    n->bound_ = x->bound();
    n->min_factors_ = sat_add_u32(x->min_factors(), 1);
    n->max_factors_ = sat_add_u32(x->max_factors(), 1);
    n->first_ = x.release_to_parent();
    return CoeffRef(n);
}

CoeffRef branch_coefficient(CoeffRef& slot, const GateParam& param, double re, double im) {
    if (!slot) return {};
    CoeffRef x = slot.take();
    CoeffRef shared = x;  // X becomes the operand of both new nodes
    if (param.kind == GateParam::Kind::Angle) {
        const double c = std::cos(param.angle);
        const double s = std::sin(param.angle);
        slot = sym_scale(c, std::move(x));
        const double f = re * 0.0 - im * s;
        return sym_scale(f, std::move(shared));
    }
    slot = sym_cos(param.index, std::move(x));
    CoeffRef branch = sym_sin(param.index, std::move(shared));
    const double f = re * 0.0 - im;
    if (f == 1.0) return branch;
    return sym_scale(f, std::move(branch));
}

}  // namespace vantor
