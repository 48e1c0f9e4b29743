// The compiled tape: operation order of compilation (in rounds of any size),
// shard merging, and tape values against the graph evaluated node by node.
#include "surrogate/tape.hpp"

#include "core/errors.hpp"
#include "surrogate/coeff_oracle.test.hpp"
#include "surrogate/compile_rounds.test.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

namespace vantor {
namespace {

using Op = TapeOp;
using testing::compile_in_rounds;
constexpr SymCoeffOp kCos = SymCoeffOp::Cos;
constexpr SymCoeffOp kSin = SymCoeffOp::Sin;
/// Round sizes from one step (a round boundary after every step) to unbounded.
constexpr std::size_t kBudgets[] = {1, 2, 7, std::numeric_limits<std::size_t>::max()};

/// The compilation order written out as plain recursion: the distinct
/// non-empty roots at their first occurrence, taken from the last; each node
/// after its operands (an Add's first operand first), once.
struct ReferenceCompiler {
    // Keyed by node address, so two nodes with equal contents still get separate slots.
    std::map<const SymCoeff*, std::int64_t> slot;
    CompiledCoeff tape;

    // Returns the memoised slot or compiles the operands first, so every operand slot is below the
    // slot this node gets.
    std::int64_t visit(const SymCoeff& n) {
        if (const auto it = slot.find(&n); it != slot.end()) return it->second;
        Op op;
        if (n.tag() == SymCoeffOp::Add) {
            // The first operand is visited in its own statement because the order in which the two
            // arguments of Op::add are evaluated is unspecified; this keeps the first operand's
            // subgraph ahead of the second's on the tape, as the compiler does.
            const auto a = static_cast<std::uint64_t>(visit(n.first()));
            op = Op::add(a, static_cast<std::uint64_t>(visit(n.second())));
        } else if (n.tag() == SymCoeffOp::Scale) {
            op = Op::scale(n.factor(), static_cast<std::uint64_t>(visit(n.child())));
        } else if (n.tag() == SymCoeffOp::Const) {
            op = Op::constant(n.value());
        } else {
            op = Op::trig(n.tag(), n.param(), static_cast<std::uint64_t>(visit(n.child())));
        }
        tape.push_back(op);
        // The node's slot is the index of the operation just appended.
        return slot[&n] = static_cast<std::int64_t>(tape.size() - 1);
    }
    CompiledRoots run(const std::vector<CoeffRef>& roots) {
        std::vector<const SymCoeff*> firsts;
        std::set<const SymCoeff*> seen;
        for (const CoeffRef& r : roots)
            if (r && seen.insert(r.get()).second) firsts.push_back(r.get());
        // Taking the first occurrences from the last mirrors the compiler's stack, where the root
        // pushed last is popped first.
        for (auto it = firsts.rbegin(); it != firsts.rend(); ++it) visit(**it);
        CompiledRoots out;
        // at() throws if a non-empty root was somehow not compiled; empty roots give -1.
        for (const CoeffRef& r : roots) out.slots.push_back(r ? slot.at(r.get()) : -1);
        out.tape = std::move(tape);
        return out;
    }
};

TEST(Tape, CompileOrder) {
    const CoeffRef x = sym_const(1.0);
    const CoeffRef y = sym_const(3.0);
    const CoeffRef cx = sym_cos(0, sym_const(1.0));
    const CoeffRef four = sym_const(4.0);
    struct Case {
        const char* what;
        std::vector<CoeffRef> roots;
        CompiledCoeff tape;
        std::vector<std::int64_t> slots;
    };
    // Worked example: the roots' first occurrences are [x+y, 2x], and 2x goes first: x takes slot
    // 0 and the scale slot 1. Then x+y finds x at 0, y takes slot 2 and the add slot 3, so the
    // slots are {3, 1}. In "last root first", y takes 0, cx's constant 1 and cx 2. In "identity,
    // not contents", the second root's constant compiles first, at slot 0.
    const Case cases[] = {
        {"worked example", {sym_add(x, y), sym_scale(2.0, x)},
         {Op::constant(1.0), Op::scale(2.0, 0), Op::constant(3.0), Op::add(0, 2)}, {3, 1}},
        {"no roots", {}, {}, {}},
        {"empty roots", {CoeffRef{}, CoeffRef{}}, {}, {-1, -1}},
        {"last root first, pushed once", {cx, y, cx}, {Op::constant(3.0), Op::constant(1.0), Op::trig(kCos, 0, 1)},
         {2, 0, 2}},
        {"identity, not contents", {sym_const(1.0), sym_const(1.0)}, {Op::constant(1.0), Op::constant(1.0)}, {1, 0}},
        {"first operand first", {sym_add(sym_sin(1, sym_const(5.0)), sym_const(6.0))},
         {Op::constant(5.0), Op::trig(kSin, 1, 0), Op::constant(6.0), Op::add(1, 2)}, {3}},
        {"shared operand once", {sym_add(four, four), CoeffRef{}}, {Op::constant(4.0), Op::add(0, 0)}, {1, -1}},
    };
    // Each case under every round size, so a round boundary falling at any step must not change
    // the tape or the slots.
    for (const Case& c : cases)
        for (const std::size_t budget : kBudgets) {
            const CompiledRoots r = compile_in_rounds(c.roots, budget);
            EXPECT_EQ(r.tape, c.tape) << c.what << ", budget " << budget;
            EXPECT_EQ(r.slots, c.slots) << c.what << ", budget " << budget;
        }
    // The roots are released at the end of the compilation, in rounds too.
    for (const std::size_t budget : kBudgets) {
        const CoeffRef z = sym_const(2.0);
        std::vector<CoeffRef> roots{sym_add(z, sym_cos(1, z)), z};
        CoefficientCompiler compiler(std::move(roots));
        std::size_t left = budget;
        // A false return means the round used the whole budget, so left must be exactly zero.
        while (!compiler.run(left)) {
            EXPECT_EQ(left, 0u);
            left = budget;
        }
        // z is shared by the add, the cos and the second root; a count of 1 shows that once run is
        // done, only the local z still holds it.
        EXPECT_EQ(z->use_count(), 1u) << budget;
    }
}

// Shared random graphs with repeated and empty roots: the order written out,
// whatever the round size.
TEST(Tape, CompileOrderOfRandomGraphsInRounds) {
    // A fixed seed keeps the trials reproducible.
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 60; ++trial) {
        const std::vector<CoeffRef> nodes = oracle::random_dag(rng, 50, 3);
        std::vector<CoeffRef> roots;
        // About one draw in six is an empty root, and drawing from a shared node list gives
        // repeated roots.
        for (int i = 0; i < 12; ++i) roots.push_back(rng() % 6 ? nodes[rng() % nodes.size()] : CoeffRef{});
        // The reference runs once per trial and is compared against every round size.
        const CompiledRoots want = ReferenceCompiler{}.run(roots);
        for (const std::size_t budget : kBudgets) {
            const CompiledRoots got = compile_in_rounds(roots, budget);
            EXPECT_EQ(got.tape, want.tape) << trial << ", budget " << budget;
            EXPECT_EQ(got.slots, want.slots) << trial << ", budget " << budget;
        }
    }
}

TEST(Tape, MergeRebasesOperandsOnly) {
    const double nan = std::nan("");
    std::vector<CompiledCoeff> shards{
        {Op::constant(1.0), Op::scale(0.5, 0)},
        {},
        {Op::constant(2.0), Op::constant(nan), Op::add(0, 1)},
        {Op::constant(1.0), Op::trig(kCos, 3, 0), Op::trig(kSin, 4, 1), Op::scale(-2.0, 2)},
    };
    // Bases follow the running tape length: shard 0 has 2 operations, so the empty shard 1 and
    // shard 2 both start at 2. Shard 2 adds 3 operations, so shard 3 starts at 5.
    const MergedTape m = merge_shard_tapes(shards);
    EXPECT_EQ(m.bases, (std::vector<std::uint64_t>{0, 2, 2, 5}));
    // Constants, the NaN, Scale factors and trig parameters stay as they were; only operand slots
    // move (for example, scale's operand 2 becomes 7). The NaN compares equal because TapeOp's ==
    // compares the stored bits.
    const CompiledCoeff expected{Op::constant(1.0), Op::scale(0.5, 0),       Op::constant(2.0),
                                 Op::constant(nan), Op::add(2, 3),           Op::constant(1.0),
                                 Op::trig(kCos, 3, 5), Op::trig(kSin, 4, 6), Op::scale(-2.0, 7)};
    EXPECT_EQ(m.tape, expected);
    EXPECT_TRUE(merge_shard_tapes({}).tape.empty());

    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    try {
        // Shard 1's base is 1, the first shard's length, and adding it to the largest 64-bit
        // operand overflows.
        merge_shard_tapes({{Op::constant(1.0)}, {Op::add(0, top)}});
        FAIL() << "no error";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(),
                     "compiled tape operand index overflowed usize while merging shards "
                     "(index 18446744073709551615 + shard offset 1)");
    }
}

TEST(Tape, RunReadsTheTableByParameter) {
    std::vector<double> slots(5, 7.0);
    run_tape({Op::constant(1.5)}, {}, slots);
    EXPECT_EQ(slots, std::vector<double>{1.5});
    // Shrinking with resize keeps the earlier capacity of 5.
    EXPECT_GE(slots.capacity(), 5u);
    std::vector<double> fresh;
    run_tape({Op::constant(1.5)}, {}, fresh);
    EXPECT_EQ(fresh, std::vector<double>{1.5});

    // The table entries are plain numbers, not real cosines, so the products are easy to trace: 2,
    // then cos p1 gives 30 * 2 = 60 and sin p1 gives 40 * 2 = 80. Sin p0 gives 20 * 80 = 1600, the
    // scale gives 0.5 * 1600 = 800, and the add gives 800 + 60 = 860.
    const double table[] = {10.0, 20.0, 30.0, 40.0};
    run_tape({Op::constant(2.0), Op::trig(kCos, 1, 0), Op::trig(kSin, 1, 0), Op::trig(kSin, 0, 2), Op::scale(0.5, 3),
              Op::add(4, 1)},
             table, slots);
    EXPECT_EQ(slots, (std::vector<double>{2.0, 60.0, 80.0, 1600.0, 800.0, 860.0}));
    run_tape({}, table, slots);
    EXPECT_TRUE(slots.empty());
}

// Counts the distinct nodes, by address, reachable from the non-empty roots.
std::size_t reachable_nodes(const std::vector<CoeffRef>& roots) {
    std::unordered_set<const SymCoeff*> seen;
    std::vector<const SymCoeff*> stack;
    for (const CoeffRef& r : roots)
        if (r) stack.push_back(r.get());
    while (!stack.empty()) {
        const SymCoeff* n = stack.back();
        stack.pop_back();
        if (!seen.insert(n).second) continue;
        if (n->tag() == SymCoeffOp::Add) {
            stack.push_back(&n->first());
            stack.push_back(&n->second());
        } else if (n->tag() != SymCoeffOp::Const) {
            stack.push_back(&n->child());
        }
    }
    return seen.size();
}

// Bitwise comparison, so NaNs match when their bits match, and 0.0 and -0.0 are told apart.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Tape, ShardedTapesEvaluateLikeTheGraphs) {
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 100; ++trial) {
        const std::vector<CoeffRef> nodes = oracle::random_dag(rng, 40, 4);
        // Two shards of roots drawn from one shared graph, with repeats and empty roots.
        std::vector<std::vector<CoeffRef>> shard_roots(2);
        for (auto& roots : shard_roots)
            for (int i = 0; i < 5; ++i) roots.push_back(rng() % 6 ? nodes[rng() % nodes.size()] : CoeffRef{});
        std::vector<CompiledCoeff> tapes;
        std::vector<std::vector<std::int64_t>> slots;
        for (const auto& roots : shard_roots) {
            CompiledRoots r = compile_in_rounds(roots, 3);
            // One operation per distinct reachable node shows that shared subgraphs compile once.
            EXPECT_EQ(r.tape.size(), reachable_nodes(roots));
            tapes.push_back(std::move(r.tape));
            slots.push_back(std::move(r.slots));
        }
        const MergedTape merged = merge_shard_tapes(tapes);
        // Every operand slot must be below its operation, which run_tape relies on. The operand
        // sits in b for a Scale and in a for Cos and Sin.
        for (std::size_t i = 0; i < merged.tape.size(); ++i) {
            const TapeOp& op = merged.tape[i];
            const bool earlier = op.tag == SymCoeffOp::Const ||
                                 (op.tag == SymCoeffOp::Add ? op.a < i && op.b < i
                                                            : (op.tag == SymCoeffOp::Scale ? op.b : op.a) < i);
            EXPECT_TRUE(earlier) << i;
        }
        const std::vector<double> table = oracle::cos_sin_table(oracle::random_angles(rng, 4));
        std::vector<double> values;
        run_tape(merged.tape, table, values);
        for (std::size_t s = 0; s < 2; ++s) {
            for (std::size_t k = 0; k < shard_roots[s].size(); ++k) {
                const CoeffRef& root = shard_roots[s][k];
                ASSERT_EQ(slots[s][k] == -1, !root);
                if (!root) continue;
                // A shard's root slot is local to that shard, so the caller adds the shard's base,
                // as merge_shard_tapes requires.
                const double got = values[static_cast<std::size_t>(slots[s][k]) + merged.bases[s]];
                EXPECT_TRUE(same_bits(got, oracle::direct_value(*root, table))) << trial;
            }
        }
    }
}

}  // namespace
}  // namespace vantor
