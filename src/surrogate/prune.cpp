#include "surrogate/prune.hpp"

#include "core/errors.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

namespace vantor {
namespace {

/// A node in the context of one path to it: f = Cos and Sin nodes above it,
/// x = sum of ceil(log2|c|) over the Scale factors above it.
struct Visit {
    const SymCoeff* node;
    std::uint32_t f;
    std::int32_t x;
    bool operator==(const Visit&) const = default;
};

struct VisitHash {
    std::size_t operator()(const Visit& v) const noexcept {
        std::uint64_t h = reinterpret_cast<std::uintptr_t>(v.node) ^
                          ((std::uint64_t{v.f} << 32) | static_cast<std::uint32_t>(v.x)) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

/// ceil(log2|c|) as i32: NaN gives 0, out-of-range values the nearest limit
/// (so 0 gives the minimum and an infinite c the maximum).
std::int32_t scale_exponent(double c) {
    const double e = std::ceil(std::log2(std::fabs(c)));
    if (std::isnan(e)) return 0;
    if (e <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (e >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(e);
}

std::int32_t sat_add_i32(std::int32_t a, std::int32_t b) {
    const std::int64_t s = std::int64_t{a} + b;
    if (s < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (s > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(s);
}

class Pruner {
public:
    Pruner(std::optional<std::uint32_t> max_frequency, std::optional<double> cutoff)
        : max_(max_frequency), has_cutoff_(cutoff.has_value()), drop_small_(cutoff && !(*cutoff <= 0.0)),
          log_cutoff_(cutoff ? std::log2(*cutoff) : 0.0) {}

    CoeffRef run(const SymCoeff& root) {
        const Visit top{&root, 0, 0};
        stack_.push_back({top, false});
        while (!stack_.empty()) {
            Frame& frame = stack_.back();
            const Visit v = frame.visit;
            if (frame.expanded) {
                stack_.pop_back();
                memo_.emplace(v, combine(v));
            } else if (memo_.contains(v)) {
                stack_.pop_back();
            } else if (std::optional<CoeffRef> decided = decide(v)) {
                stack_.pop_back();
                memo_.emplace(v, std::move(*decided));
            } else {
                frame.expanded = true;
                push_operands(v);
            }
        }
        return result(top).take();
    }

private:
    struct Frame {
        Visit visit;
        bool expanded;
    };

    /// The rules that settle a node without descending, in order; nothing
    /// when its operands must be visited.
    std::optional<CoeffRef> decide(const Visit& v) const {
        const SymCoeff& n = *v.node;
        if (max_ && sat_add_u32(v.f, n.min_factors()) > *max_) return CoeffRef{};
        if (drop_small_ && log_cutoff_ > std::log2(n.bound()) + static_cast<double>(v.x)) return CoeffRef{};
        if (max_ && !has_cutoff_ && sat_add_u32(v.f, n.max_factors()) <= *max_) return CoeffRef::share(n);
        if (n.tag() == SymCoeffOp::Const) return CoeffRef::share(n);
        return std::nullopt;
    }

    /// The context of a node's operand.  f is counted only under a frequency
    /// setting and x only under a cutoff, so that contexts which cannot
    /// change the outcome share one memo entry.
    Visit operand_visit(const Visit& v) const {
        const SymCoeff& n = *v.node;
        const SymCoeff& child = n.child();
        switch (n.tag()) {
            case SymCoeffOp::Scale:
                return {&child, v.f, has_cutoff_ ? sat_add_i32(v.x, scale_exponent(n.factor())) : v.x};
            default:
                return {&child, max_ ? sat_add_u32(v.f, 1) : v.f, v.x};
        }
    }

    void push_operands(const Visit& v) {
        const SymCoeff& n = *v.node;
        if (n.tag() == SymCoeffOp::Add) {
            stack_.push_back({{&n.second(), v.f, v.x}, false});
            stack_.push_back({{&n.first(), v.f, v.x}, false});
        } else {
            stack_.push_back({operand_visit(v), false});
        }
    }

    CoeffRef& result(const Visit& v) {
        auto it = memo_.find(v);
        check_invariant(it != memo_.end(), "no entry found for key");
        return it->second;
    }

    /// A descended node's result from its operands' results.
    CoeffRef combine(const Visit& v) {
        const SymCoeff& n = *v.node;
        if (n.tag() == SymCoeffOp::Add) {
            const CoeffRef& ra = result({&n.first(), v.f, v.x});
            const CoeffRef& rb = result({&n.second(), v.f, v.x});
            if (ra && rb) {
                if (ra.get() == &n.first() && rb.get() == &n.second()) return CoeffRef::share(n);
                return sym_add(ra, rb);
            }
            return ra ? ra : rb;
        }
        const CoeffRef& r = result(operand_visit(v));
        if (!r) return {};
        if (r.get() == &n.child()) return CoeffRef::share(n);
        if (n.tag() == SymCoeffOp::Scale) return sym_scale(n.factor(), r);
        return sym_trig(n.tag(), n.param(), r);
    }

    std::optional<std::uint32_t> max_;
    bool has_cutoff_;
    bool drop_small_;
    double log_cutoff_;
    std::vector<Frame> stack_;
    std::unordered_map<Visit, CoeffRef, VisitHash> memo_;
};

}  // namespace

void prune_coefficient(CoeffRef& slot, std::optional<std::uint32_t> max_frequency, std::optional<double> cutoff) {
    if ((!max_frequency && !cutoff) || !slot) return;
    const CoeffRef root = slot.take();
    slot = Pruner(max_frequency, cutoff).run(*root);
}

}  // namespace vantor
