#include "surrogate/simplify.hpp"

#include "core/errors.hpp"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vantor {
namespace {

/// A monomial: (parameter, cos power, sin power) triplets in ascending
/// parameter order, nonzero powers only; empty = the constant monomial.
using Key = std::vector<std::uint32_t>;

struct Entry {
    Key key;
    double c;
};
/// The multiplied-out form of one node; every key occurs once.
using Expansion = std::vector<Entry>;

std::size_t hash_key(const Key& key) noexcept {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (std::uint32_t w : key) h = (h ^ w) * 0x100000001B3ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

/// Multiplies every monomial by cos(theta_p) (or sin(theta_p)).
void raise_power(Expansion& e, std::uint32_t p, bool sin) {
    for (Entry& entry : e) {
        Key& key = entry.key;
        std::size_t i = 0;
        while (i < key.size() && key[i] < p) i += 3;
        if (i == key.size() || key[i] != p) key.insert(key.begin() + static_cast<std::ptrdiff_t>(i), {p, 0, 0});
        key[i + (sin ? 2 : 1)] += 1;
    }
}

/// a's entries followed by b's, equal keys merged in first-occurrence order;
/// each merged constant is 0.0 + k1 + k2 + ... in list order.
Expansion merge(Expansion a, Expansion b) {
    Expansion out;
    out.reserve(a.size() + b.size());
    // The index holds positions in `out` and hashes the keys stored there.
    const auto hash = [&out](std::size_t i) { return hash_key(out[i].key); };
    const auto equal = [&out](std::size_t i, std::size_t j) { return out[i].key == out[j].key; };
    std::unordered_set<std::size_t, decltype(hash), decltype(equal)> index(a.size() + b.size(), hash, equal);
    for (Expansion* part : {&a, &b}) {
        for (Entry& e : *part) {
            const double c = e.c;
            out.push_back({std::move(e.key), 0.0 + c});
            const auto [it, fresh] = index.insert(out.size() - 1);
            if (!fresh) {
                out.pop_back();
                out[*it].c += c;
            }
        }
    }
    return out;
}

/// Chains joined level by level: [Add(l0, l1), Add(l2, l3), ...], an odd
/// last element passing up unpaired; empty for no chain.
CoeffRef join_balanced(std::vector<CoeffRef> level) {
    if (level.empty()) return {};
    while (level.size() > 1) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < level.size(); i += 2)
            level[n++] = i + 1 < level.size() ? sym_add(level[i].take(), level[i + 1].take()) : level[i].take();
        level.resize(n);
    }
    return level[0].take();
}

/// One chain per entry whose constant is not zero, in the expansion's order,
/// joined into one coefficient.
CoeffRef rebuild_monomials(const Expansion& e) {
    std::vector<CoeffRef> chains;
    for (const Entry& entry : e) {
        if (entry.c == 0.0) continue;
        CoeffRef chain = sym_const(entry.c);
        for (std::size_t i = 0; i < entry.key.size(); i += 3) {
            const std::uint32_t p = entry.key[i];
            for (std::uint32_t k = 0; k < entry.key[i + 1]; ++k) chain = sym_cos(p, std::move(chain));
            for (std::uint32_t k = 0; k < entry.key[i + 2]; ++k) chain = sym_sin(p, std::move(chain));
        }
        chains.push_back(std::move(chain));
    }
    return join_balanced(std::move(chains));
}

template <class F>
void for_each_operand(const SymCoeff& n, F&& f) {
    switch (n.tag()) {
        case SymCoeffOp::Const: break;
        case SymCoeffOp::Add:
            f(n.first());
            f(n.second());
            break;
        default: f(n.child()); break;
    }
}

class Simplifier {
public:
    void run(std::span<CoeffRef> chunk) {
        count_uses(chunk);
        for (const CoeffRef& slot : chunk)
            if (slot) expand(*slot);
        rebuild(chunk);
    }

private:
    struct NodeState {
        std::uint32_t remaining = 0;  // uses of the expansion still to come (parents and slots)
        bool visited = false;         // counted
        bool done = false;            // expansion made
        bool has_expansion = false;   // expansion still in the map
        Expansion expansion;
    };

    /// Every distinct node once: its slots and parent operand positions.
    void count_uses(std::span<CoeffRef> chunk) {
        std::vector<const SymCoeff*> stack;
        const auto use = [&](const SymCoeff& n) {
            NodeState& s = nodes_[&n];
            s.remaining += 1;
            if (!s.visited) {
                s.visited = true;
                stack.push_back(&n);
            }
        };
        for (const CoeffRef& slot : chunk)
            if (slot) use(*slot);
        while (!stack.empty()) {
            const SymCoeff* n = stack.back();
            stack.pop_back();
            for_each_operand(*n, use);
        }
    }

    NodeState& state(const SymCoeff& n, const char* missing) {
        auto it = nodes_.find(&n);
        check_invariant(it != nodes_.end(), missing);
        return it->second;
    }

    /// An operand's expansion for one parent: moved out on its last use, else copied.
    Expansion take_child_expansion(const SymCoeff& operand) {
        NodeState& s = state(operand, "remaining must already have an entry from pass 0");
        s.remaining -= 1;
        if (s.remaining == 0) {
            check_invariant(s.has_expansion, "child must already be deduped by post-order exit ordering");
            s.has_expansion = false;
            return std::move(s.expansion);
        }
        check_invariant(s.has_expansion, "no entry found for key");
        return s.expansion;
    }

    Expansion expansion_of(const SymCoeff& n) {
        switch (n.tag()) {
            case SymCoeffOp::Const:
                return {Entry{{}, n.value()}};
            case SymCoeffOp::Add: {
                Expansion a = take_child_expansion(n.first());
                return merge(std::move(a), take_child_expansion(n.second()));
            }
            case SymCoeffOp::Scale: {
                Expansion e = take_child_expansion(n.child());
                for (Entry& entry : e) entry.c = n.factor() * entry.c;
                return e;
            }
            default: {
                Expansion e = take_child_expansion(n.child());
                raise_power(e, n.param(), n.tag() == SymCoeffOp::Sin);
                return e;
            }
        }
    }

    /// Post-order from one root (an Add's first operand and everything under
    /// it first), each distinct node once, after its operands.
    void expand(const SymCoeff& root) {
        struct Frame {
            const SymCoeff* node;
            bool expanded;
        };
        std::vector<Frame> stack{{&root, false}};
        while (!stack.empty()) {
            const Frame top = stack.back();
            NodeState& s = state(*top.node, "remaining must already have an entry from pass 0");
            if (s.done) {
                stack.pop_back();
            } else if (!top.expanded) {
                stack.back().expanded = true;
                const SymCoeff& n = *top.node;
                if (n.tag() == SymCoeffOp::Add) {
                    stack.push_back({&n.second(), false});
                    stack.push_back({&n.first(), false});
                } else if (n.tag() != SymCoeffOp::Const) {
                    stack.push_back({&n.child(), false});
                }
            } else {
                stack.pop_back();
                s.expansion = expansion_of(*top.node);
                s.has_expansion = true;
                s.done = true;
            }
        }
    }

    void rebuild(std::span<CoeffRef> chunk) {
        std::unordered_map<const SymCoeff*, CoeffRef> rebuilt;
        // The old coefficients stay alive until the end, so that no node of
        // the call's maps is freed (and its address reused) meanwhile.
        std::vector<CoeffRef> old;
        for (CoeffRef& slot : chunk) {
            if (!slot) continue;
            const SymCoeff* n = slot.get();
            auto it = rebuilt.find(n);
            if (it == rebuilt.end()) {
                NodeState& s = state(*n, "no entry found for key");
                check_invariant(s.has_expansion, "no entry found for key");
                it = rebuilt.emplace(n, rebuild_monomials(s.expansion)).first;
                s.expansion = Expansion{};
                s.has_expansion = false;
            }
            old.push_back(slot.take());
            slot = it->second;
        }
    }

    std::unordered_map<const SymCoeff*, NodeState> nodes_;
};

}  // namespace

void simplify_coefficients(std::span<CoeffRef> chunk) { Simplifier().run(chunk); }

}  // namespace vantor
