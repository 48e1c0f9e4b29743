// Simplification: the canonical shapes of the worked cases, and on random
// shared graphs the same monomials as a direct expansion.
#include "surrogate/simplify.hpp"

#include "surrogate/coeff_oracle.test.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

namespace vantor {
namespace {

/// A canonical coefficient as text: "k" for Const, "c<p>(...)"/"s<p>(...)",
/// "(a + b)"; Scale nodes never occur.
std::string shape(const SymCoeff& n) {
    // Doubles print with the stream's defaults, so a merged constant of 4.0 shows as 4.
    switch (n.tag()) {
        case SymCoeffOp::Const: {
            std::ostringstream os;
            os << n.value();
            return os.str();
        }
        case SymCoeffOp::Add: return "(" + shape(n.first()) + " + " + shape(n.second()) + ")";
        // A Scale node left after simplification prints as a marker, which makes the comparison
        // fail.
        case SymCoeffOp::Scale: return "Scale!";
        case SymCoeffOp::Cos: return "c" + std::to_string(n.param()) + "(" + shape(n.child()) + ")";
        default: return "s" + std::to_string(n.param()) + "(" + shape(n.child()) + ")";
    }
}

// The coefficient is taken by value and simplified as a one-slot chunk. A slot whose monomials all
// cancel comes back empty and shows as "empty".
std::string simplified_shape(CoeffRef c) {
    simplify_coefficients(std::span<CoeffRef>(&c, 1));
    return c ? shape(*c) : "empty";
}

TEST(Simplify, CanonicalShapes) {
    const double nan = std::nan("");
    const CoeffRef x = sym_add(sym_cos(1, sym_const(1.5)), sym_const(-1.0));
    struct Case { const char* what; CoeffRef c; const char* shape; };
    // In "merge", Scale turns 1.5 into 3, and the merged constant is 0.0 + 3 + 1 = 4. In "five",
    // chains l0..l4 pair as (l0 + l1) and (l2 + l3) while l4 passes up, and then pair again. "-0.0
    // dropped" holds because -0.0 == 0.0, whereas a NaN constant is never equal to zero and keeps
    // its chain.
    const Case cases[] = {
        {"merge", sym_add(sym_scale(2.0, sym_cos(0, sym_const(1.5))), sym_cos(0, sym_const(1.0))), "c0(4)"},
        {"cancel", sym_add(sym_const(1.0), sym_scale(-1.0, sym_const(1.0))), "empty"},
        {"chain order", sym_sin(1, sym_scale(2.0, sym_sin(1, sym_cos(0, sym_const(1.0))))), "s1(s1(c0(2)))"},
        {"params ascending, cos before sin", sym_cos(0, sym_sin(2, sym_cos(2, sym_sin(0, sym_const(1.0))))),
         "s2(c2(s0(c0(1))))"},
        {"three", sym_add(sym_add(sym_const(1.0), sym_cos(0, sym_const(2.0))), sym_sin(0, sym_const(3.0))),
         "((1 + c0(2)) + s0(3))"},
        {"five", sym_add(sym_add(sym_add(sym_add(sym_const(1.0), sym_cos(0, sym_const(2.0))), sym_sin(0, sym_const(3.0))),
                                 sym_cos(1, sym_const(4.0))), sym_sin(1, sym_const(5.0))),
         "(((1 + c0(2)) + (s0(3) + c1(4))) + s1(5))"},
        {"first occurrence order", sym_add(sym_add(sym_cos(0, sym_const(1.0)), sym_const(2.0)), sym_cos(0, sym_const(4.0))),
         "(c0(5) + 2)"},
        {"Add(X, X) doubles", sym_add(x, x), "(c1(3) + -2)"},
        {"NaN survives", sym_add(sym_const(nan), sym_cos(0, sym_const(0.0))), "nan"},
        {"-0.0 dropped", sym_add(sym_const(-0.0), sym_cos(0, sym_const(1.0))), "c0(1)"},
        {"zero factor", sym_scale(0.0, x), "empty"},
    };
    // Each case gets its own copy of the coefficient, so no sharing reaches across cases.
    for (const Case& c : cases) EXPECT_EQ(simplified_shape(c.c), c.shape) << c.what;
}

TEST(Simplify, SharingFollowsTheChunk) {
    const CoeffRef x = sym_add(sym_cos(0, sym_const(1.0)), sym_cos(0, sym_const(1.0)));
    const CoeffRef untouched = sym_scale(2.0, sym_const(1.0));
    std::vector<CoeffRef> slots{x, CoeffRef{}, x, x, untouched};
    // Slots 0..2 form one chunk and slot 3 another, so x is multiplied out once per chunk and slot
    // 4 lies outside both.
    simplify_coefficients(std::span<CoeffRef>(slots).subspan(0, 3));
    simplify_coefficients(std::span<CoeffRef>(slots).subspan(3, 1));
    ASSERT_TRUE(slots[0] && slots[2] && slots[3]);
    EXPECT_EQ(slots[0], slots[2]);   // same node within one chunk
    EXPECT_FALSE(slots[0] == slots[3]);  // an equal but separate node in another chunk
    EXPECT_EQ(shape(*slots[3]), shape(*slots[0]));
    EXPECT_FALSE(slots[1]);
    EXPECT_EQ(slots[4], untouched);
    // rebuild drops every slot reference to x, so only the test's own x still holds the original
    // node.
    EXPECT_EQ(x->use_count(), 1u);
}

TEST(Simplify, MatchesDirectExpansionOnRandomGraphs) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        const std::vector<CoeffRef> nodes = oracle::random_dag(rng, 30, 3);
        // A chunk of slots drawn from the graph, with repeats and empty slots.
        std::vector<CoeffRef> slots;
        for (int i = 0; i < 6; ++i) {
            // Slots are drawn from the last 12 nodes of the graph. rng() % 5 is zero about one
            // time in five, which leaves that slot empty.
            const std::size_t k = nodes.size() - 1 - rng() % 12;
            slots.push_back(rng() % 5 ? nodes[k] : CoeffRef{});
        }
        bool small = true;
        // Slots with more than 3000 unmerged monomials are skipped, which keeps the reference
        // expansion small.
        for (const CoeffRef& s : slots) small = small && (!s || s->monomials() <= 3000);
        if (!small) continue;
        std::vector<oracle::Polynomial> expected;
        for (const CoeffRef& s : slots) expected.push_back(oracle::expand(s));
        // before keeps the original nodes alive and shows which slots held the same node.
        const std::vector<CoeffRef> before = slots;
        simplify_coefficients(slots);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            // Dyadic data: merged constants are exact, so the monomials match exactly.
            EXPECT_EQ(oracle::expand(slots[i]), expected[i]) << trial << " " << i;
            EXPECT_EQ(bool(slots[i]), !expected[i].empty());
            if (!slots[i]) continue;
            // Each surviving monomial becomes one chain, so the rebuilt node's unmerged count
            // equals the number of distinct nonzero monomials.
            EXPECT_TRUE(slots[i]->monomials() == expected[i].size());
            for (int r = 0; r < 3; ++r) {
                const std::vector<double> theta = oracle::random_angles(rng, 3);
                // The rebuilt graph is evaluated at random angles and must agree with the expected
                // polynomial's value.
                EXPECT_NEAR(oracle::direct_value(*slots[i], oracle::cos_sin_table(theta)), oracle::value(expected[i], theta),
                            1e-9);
            }
            // Slots that held the same node within the chunk must now share a single rebuilt node.
            for (std::size_t j = 0; j < i; ++j) {
                if (before[j] == before[i]) {
                    EXPECT_EQ(slots[j], slots[i]);
                }
            }
        }
    }
}

}  // namespace
}  // namespace vantor
