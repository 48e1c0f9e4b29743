// The coefficient graph: derived figures, saturation, the branching rule and
// the release of shared and very deep graphs.
#include "surrogate/symcoeff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace vantor {
namespace {

// 2^127, which is the largest power of two below the saturation point.
constexpr u128 kTwo127 = u128{1} << 127;

TEST(Saturating, AddAndMultiplyStopAtTheMaximum) {
    struct Case { u128 a, b, sum, product; };
    // {kTwo127, kTwo127}: the sum wraps to 0, which is below a, so it saturates. {kU128Max - 1,
    // 1}: the sum reaches the maximum exactly, and the product is just the first operand. {0,
    // kU128Max}: the product is 0 and does not overflow.
    const Case cases[] = {
        {1, 2, 3, 2},
        {kTwo127, kTwo127, kU128Max, kU128Max},
        {kU128Max - 1, 1, kU128Max, kU128Max - 1},
        {kU128Max, kU128Max, kU128Max, kU128Max},
        {u128{1} << 64, u128{1} << 63, (u128{1} << 64) + (u128{1} << 63), kTwo127},
        {u128{1} << 64, u128{1} << 64, u128{1} << 65, kU128Max},
        {0, kU128Max, kU128Max, 0},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(sat_add_u128(c.a, c.b) == c.sum);
        // Sums are checked in both orders because the overflow test compares only against a.
        EXPECT_TRUE(sat_add_u128(c.b, c.a) == c.sum);
        EXPECT_TRUE(sat_mul_u128(c.a, c.b) == c.product);
    }
    // 0xFFFFFFFE + 1 reaches the maximum exactly, while 0x80000000 + 0x80000000 wraps to 0 and
    // saturates.
    EXPECT_EQ(sat_add_u32(0xFFFFFFFEu, 1), 0xFFFFFFFFu);
    EXPECT_EQ(sat_add_u32(0xFFFFFFFFu, 1), 0xFFFFFFFFu);
    EXPECT_EQ(sat_add_u32(0x80000000u, 0x80000000u), 0xFFFFFFFFu);
    EXPECT_EQ(sat_add_u32(3, 4), 7u);
}

TEST(SymCoeff, DerivedFiguresFollowTheOperands) {
    const double nan = std::nan("");
    struct Case { CoeffRef node; u128 monomials; double bound; std::uint32_t min_f, max_f; };
    // In the Scale case the bound is 0.5 * fmax(4, 1) = 2, and the factors run from 1 (Cos on 4)
    // to 2 (Sin of Sin on 1). sym_const(-0.0) has bound +0.0. 0 * infinity gives a NaN bound.
    const Case cases[] = {
        {sym_const(-2.5), 1, 2.5, 0, 0},
        {sym_const(-0.0), 1, 0.0, 0, 0},
        {sym_add(sym_const(1.0), sym_cos(0, sym_const(-3.0))), 2, 3.0, 0, 1},
        {sym_scale(-0.5, sym_add(sym_cos(2, sym_const(4.0)), sym_sin(1, sym_sin(0, sym_const(1.0))))), 2, 2.0, 1, 2},
        {sym_sin(1, sym_sin(1, sym_cos(0, sym_const(2.0)))), 1, 2.0, 3, 3},
        {sym_add(sym_const(3.0), sym_const(nan)), 2, 3.0, 0, 0},
        {sym_add(sym_const(nan), sym_const(3.0)), 2, 3.0, 0, 0},
        {sym_add(sym_const(nan), sym_const(nan)), 2, nan, 0, 0},
        {sym_scale(nan, sym_const(1.0)), 1, nan, 0, 0},
        {sym_scale(0.0, sym_const(std::numeric_limits<double>::infinity())), 1, nan, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.node->monomials() == c.monomials);
        if (std::isnan(c.bound))
            EXPECT_TRUE(std::isnan(c.node->bound()));
        else
            EXPECT_EQ(c.node->bound(), c.bound);
        EXPECT_EQ(c.node->min_factors(), c.min_f);
        EXPECT_EQ(c.node->max_factors(), c.max_f);
    }

    // An Add keeps its operands in the order given: first() is a and second() is b.
    const CoeffRef add = sym_add(sym_const(1.0), sym_sin(7, sym_const(2.0)));
    EXPECT_EQ(add->tag(), SymCoeffOp::Add);
    EXPECT_EQ(add->first().value(), 1.0);
    EXPECT_EQ(add->second().tag(), SymCoeffOp::Sin);
    EXPECT_EQ(add->second().param(), 7u);
    EXPECT_EQ(add->second().child().value(), 2.0);
    const CoeffRef scale = sym_scale(0.25, add);
    EXPECT_EQ(scale->factor(), 0.25);
    EXPECT_EQ(&scale->child(), add.get());
    // add is held by the test and by the Scale node.
    EXPECT_EQ(add->use_count(), 2u);
}

TEST(SymCoeff, MonomialCountsSaturate) {
    // Doubling X <- Add(X, X) reaches 2^127 monomials with 128 nodes.
    CoeffRef x = sym_const(1.0);
    for (int i = 0; i < 127; ++i) x = sym_add(x, x);
    ASSERT_TRUE(x->monomials() == kTwo127);
    const CoeffRef full = sym_add(x, x);
    // 2^127 + 2^127 overflows, so the count stays at 2^128 - 1. It stays there through Add, Cos
    // and Scale.
    EXPECT_TRUE(full->monomials() == kU128Max);
    EXPECT_TRUE(sym_add(full, sym_const(2.0))->monomials() == kU128Max);
    EXPECT_TRUE(sym_scale(3.0, sym_cos(0, full))->monomials() == kU128Max);
}

TEST(SymCoeff, BranchCoefficient) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        GateParam param;
        double re, im;
        bool bare_sin;  // Param only: the result is Sin(k, X) itself
        double factor;  // the branch factor f (Scale of the result)
    };
    const double t = 0.3;
    // The Param factor is re * 0.0 - im and the Angle factor is re * 0.0 - im * sin t. So im = -1
    // gives 1.0 and a bare Sin, re = 0.5 with im = -0.25 gives 0.25, re = inf gives inf * 0.0 =
    // NaN, and Angle with re = 2, im = 0.5 gives -0.5 sin t.
    const Case cases[] = {
        {GateParam::param(3), 0.0, -1.0, true, 1.0},
        {GateParam::param(3), 0.0, 1.0, false, -1.0},
        {GateParam::param(3), 0.5, -0.25, false, 0.25},
        {GateParam::param(3), nan, -1.0, false, nan},
        {GateParam::param(3), inf, 0.0, false, nan},
        {GateParam::param(3), -1.0, 0.0, false, -0.0},  // -1 * 0.0 - 0.0 keeps the negative zero
        {GateParam::fixed(t), 2.0, 0.5, false, -0.5 * std::sin(t)},
        {GateParam::fixed(std::asin(1.0)), 0.0, -1.0, false, 1.0},  // sin == 1.0 still gives a Scale node
        {GateParam::fixed(t), -inf, 1.0, false, nan},
        {GateParam::fixed(t), -1.0, 0.0, false, -0.0},
    };
    for (const Case& c : cases) {
        const CoeffRef x = sym_add(sym_cos(1, sym_const(-4.0)), sym_const(0.5));
        CoeffRef slot = x;
        const CoeffRef branch = branch_coefficient(slot, c.param, c.re, c.im);
        ASSERT_TRUE(slot && branch);
        EXPECT_EQ(x->use_count(), 3u);  // the test, the staying node and the branch node
        EXPECT_TRUE(slot->monomials() == 2 && branch->monomials() == 2);
        const SymCoeff* sin_node = branch.get();
        if (c.param.kind == GateParam::Kind::Param) {
            EXPECT_EQ(slot->tag(), SymCoeffOp::Cos);
            EXPECT_EQ(slot->param(), 3u);
            EXPECT_EQ(&slot->child(), x.get());
            if (!c.bare_sin) {
                ASSERT_EQ(branch->tag(), SymCoeffOp::Scale);
                sin_node = &branch->child();
            }
            EXPECT_EQ(sin_node->tag(), SymCoeffOp::Sin);
            EXPECT_EQ(sin_node->param(), 3u);
            EXPECT_EQ(&sin_node->child(), x.get());
            // X's monomials have 0 factors (the Const 0.5) to 1 (Cos on -4). The new Cos or Sin
            // adds one, and a Scale adds none.
            EXPECT_EQ(slot->min_factors(), 1u);
            EXPECT_EQ(slot->max_factors(), 2u);
            EXPECT_EQ(branch->min_factors(), 1u);
            EXPECT_EQ(branch->max_factors(), 2u);
            // X's bound is fmax(4, 0.5) = 4, and Cos leaves it unchanged.
            EXPECT_EQ(slot->bound(), 4.0);
        } else {
            ASSERT_EQ(slot->tag(), SymCoeffOp::Scale);
            EXPECT_EQ(slot->factor(), std::cos(c.param.angle));
            EXPECT_EQ(&slot->child(), x.get());
            EXPECT_EQ(slot->bound(), std::fabs(std::cos(c.param.angle)) * 4.0);
            EXPECT_EQ(&branch->child(), x.get());
            // Scale keeps X's factors, 0 to 1.
            EXPECT_EQ(slot->max_factors(), 1u);
            EXPECT_EQ(branch->min_factors(), 0u);
        }
        if (c.bare_sin) continue;
        ASSERT_EQ(branch->tag(), SymCoeffOp::Scale);
        if (std::isnan(c.factor)) {
            EXPECT_TRUE(std::isnan(branch->factor()));
        } else {
            EXPECT_EQ(branch->factor(), c.factor);
            EXPECT_EQ(std::signbit(branch->factor()), std::signbit(c.factor));
            EXPECT_EQ(branch->bound(), std::fabs(c.factor) * 4.0);
        }
    }
    // For an empty slot no node is made, under either kind of parameter.
    for (GateParam p : {GateParam::param(0), GateParam::fixed(1.0)}) {
        CoeffRef empty;
        EXPECT_FALSE(branch_coefficient(empty, p, 0.0, -1.0));
        EXPECT_FALSE(empty);
    }
}

TEST(SymCoeff, ReleaseFreesOnlyWhatNoOneElseHolds) {
    CoeffRef kept = sym_sin(2, sym_const(1.5));
    CoeffRef root = sym_add(sym_scale(2.0, kept), sym_add(kept, sym_const(3.0)));
    // kept is held by the test, by the Scale and by the inner Add.
    EXPECT_EQ(kept->use_count(), 3u);
    CoeffRef other = root;
    // other still holds root, so this reset only drops one reference and nothing is freed.
    root.reset();
    EXPECT_EQ(other->use_count(), 1u);
    EXPECT_EQ(kept->use_count(), 3u);
    // The last root reference goes, which frees the Scale, both Adds and the Const 3; each of
    // these drops its hold on kept.
    other.reset();
    EXPECT_EQ(kept->use_count(), 1u);
    EXPECT_EQ(kept->child().value(), 1.5);
}

TEST(SymCoeff, TenMillionNodeChainReleasesWithoutRecursion) {
    // Cycles through every operand position (Add: a and b, Scale, Cos, Sin);
    // every Add also shares one leaf, whose count must come back to 1.
    const CoeffRef leaf = sym_const(0.5);
    CoeffRef chain = sym_const(1.0);
    for (int i = 0; i < 10'000'000; ++i) {
        switch (i % 5) {
            case 0: chain = sym_add(std::move(chain), leaf); break;
            case 1: chain = sym_cos(1, std::move(chain)); break;
            case 2: chain = sym_add(leaf, std::move(chain)); break;
            case 3: chain = sym_scale(1.0, std::move(chain)); break;
            default: chain = sym_sin(0, std::move(chain)); break;
        }
    }
    // Adds come at i % 5 of 0 and 2, which is 4,000,000 of the ten million steps. Each holds leaf
    // once, and the test holds it once more.
    EXPECT_EQ(leaf->use_count(), 4'000'001u);
    // The release walks the whole chain through drop_coefficient_dag's list, whereas a recursive
    // release would need one native frame per node.
    chain.reset();
    EXPECT_EQ(leaf->use_count(), 1u);
}

TEST(SymCoeff, ConcurrentReleaseOfSharedGraphs) {
    for (int round = 0; round < 20; ++round) {
        CoeffRef shared = sym_const(1.0);
        for (int i = 0; i < 2000; ++i) shared = sym_add(sym_cos(i % 3, shared), sym_const(i));
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // Each thread captures a fresh Add over shared, so it holds its own reference before
            // the main thread lets go.
            threads.emplace_back([own = sym_add(shared, sym_const(t))]() mutable {
                for (int i = 0; i < 100; ++i) own = sym_sin(0, std::move(own));
                own.reset();
            });
        }
        // The main thread's release races the threads' releases, and each shared node is freed by
        // whichever release turns out to be the last.
        shared.reset();
        for (std::thread& th : threads) th.join();
    }
}

}  // namespace
}  // namespace vantor
