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
/// A slot keeps at most this many recycled nodes; a full list goes to the
/// arena's shelf, where any slot takes it when it has none.
constexpr std::size_t kBatchNodes = 4096;

CoeffArena* current_arena() noexcept { return static_cast<CoeffArena*>(TaskContext::current()); }

}  // namespace

struct CoeffArena::Impl {
    /// One slot's nodes: recycled ones (at most kBatchNodes) and the rest of its block.
    struct alignas(64) Slot {
        FreeNode* free = nullptr;
        std::size_t count = 0;
        std::byte* next = nullptr;
        std::byte* end = nullptr;
    };
    explicit Impl(std::size_t slots) : slots(slots) {}

    void* take(Slot& s) {
        if (FreeNode* f = s.free) {
            s.free = f->next;
            --s.count;
            return f;
        }
        if (s.next == s.end) refill(s);
        if (FreeNode* f = s.free) {
            s.free = f->next;
            --s.count;
            return f;
        }
        void* p = s.next;
        s.next += sizeof(SymCoeff);
        return p;
    }
    /// An empty slot gets a full list from the shelf, else a new block.
    void refill(Slot& s) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!shelf.empty()) {
            s.free = shelf.back();
            s.count = kBatchNodes;
            shelf.pop_back();
            return;
        }
        blocks.reserve(blocks.size() + 1);
        shelf.reserve((blocks.size() + 1) * (kNodesPerBlock / kBatchNodes + 1));
        // Mapped directly, so that the arena's end gives its pages back to the system.
        void* m = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        std::byte* b = static_cast<std::byte*>(m);
        blocks.push_back(b);
        s.next = b;
        s.end = b + kNodesPerBlock * sizeof(SymCoeff);
    }
    void give(Slot& s, void* p) noexcept {
        if (s.count == kBatchNodes) {
            const std::lock_guard<std::mutex> lock(mutex);
            // The shelf has room for every full list the blocks can hold.
            shelf.push_back(s.free);
            s.free = nullptr;
            s.count = 0;
        }
        s.free = new (p) FreeNode{s.free};
        ++s.count;
    }

    std::vector<Slot> slots;
    /// Work on no slot of the pool shares this one, under the mutex.
    Slot loose;
    std::mutex loose_mutex;
    std::mutex mutex;
    std::vector<std::byte*> blocks;
    std::vector<FreeNode*> shelf;
};

CoeffArena::CoeffArena(std::size_t slots) : impl_(std::make_unique<Impl>(std::max<std::size_t>(slots, 1))) {}

CoeffArena::~CoeffArena() {
    for (std::byte* b : impl_->blocks)
        if (b) munmap(b, kBlockBytes);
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

void* CoeffArena::allocate() {
    Impl& m = *impl_;
    const int slot = WorkerPool::current_slot();
    if (slot >= 0 && static_cast<std::size_t>(slot) < m.slots.size()) return m.take(m.slots[static_cast<std::size_t>(slot)]);
    const std::lock_guard<std::mutex> lock(m.loose_mutex);
    return m.take(m.loose);
}

void CoeffArena::recycle(SymCoeff* n) noexcept {
    Impl& m = *impl_;
    n->~SymCoeff();
    const int slot = WorkerPool::current_slot();
    if (slot >= 0 && static_cast<std::size_t>(slot) < m.slots.size()) return m.give(m.slots[static_cast<std::size_t>(slot)], n);
    const std::lock_guard<std::mutex> lock(m.loose_mutex);
    m.give(m.loose, n);
}

SymCoeff* SymCoeff::make() {
    CoeffArena* a = current_arena();
    if (!a) return new SymCoeff;
    SymCoeff* n = new (a->allocate()) SymCoeff;
    n->pooled_ = true;
    return n;
}

void SymCoeff::destroy(SymCoeff* n) noexcept {
    if (!n->pooled_) {
        delete n;
        return;
    }
    // A pooled node is only let go of inside its build's scope; without one
    // its storage waits for the arena.
    if (CoeffArena* a = current_arena()) a->recycle(n);
}

void CoeffRef::let_go(SymCoeff* n) noexcept {
    if (CoeffArena::closed_here()) return;
    if (n->release_last()) drop_coefficient_dag(n);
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
    if (n && !CoeffArena::closed_here() && n->release_last()) own(n);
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
    if (top_ && CoeffArena::closed_here()) top_ = nullptr;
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
