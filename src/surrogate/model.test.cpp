// The model record: monomial counts of compiled models and the invariant
// check that guards every read of a tape or term list.
#include "surrogate/model.hpp"

#include "surrogate/coeff_oracle.test.hpp"
#include "surrogate/compile_rounds.test.hpp"

#include <gtest/gtest.h>

namespace vantor {
namespace {

using Op = TapeOp;

TEST(Model, MonomialCounts) {
    // A Const at slot 0 plus 127 doubling Adds, so the last slot, 127, holds 2^127.
    CompiledCoeff doubling{Op::constant(1.0)};
    for (std::uint64_t i = 0; i < 127; ++i) doubling.push_back(Op::add(i, i));  // slot i holds 2^i
    struct Case { const char* what; SurrogateModel model; u128 count; };
    // Traces: in the shared-slot case Cos(0) counts 1 and Add(1, 0) counts 2, and two terms read
    // it for 4. Two terms at 2^127 overflow and saturate, while two at 2^126 reach exactly 2^127.
    const Case cases[] = {
        {"Add(0, 0) counts its operand twice", {{{1.0, 1}}, {Op::constant(2.0), Op::add(0, 0)}, 0}, 2},
        {"slots -1 count nothing", {{{1.0, -1}, {2.0, -1}}, {Op::constant(2.0)}, 0}, 0},
        {"a shared slot counts per term", {{{1.0, 2}, {-1.0, 2}}, {Op::constant(1.0), Op::trig(SymCoeffOp::Cos, 0, 0),
                                                                    Op::add(1, 0)}, 1}, 4},
        {"Scale, Cos and Sin pass counts through", {{{1.0, 4}}, {Op::constant(1.0), Op::constant(2.0), Op::add(0, 1),
                                                                  Op::scale(3.0, 2), Op::trig(SymCoeffOp::Sin, 0, 3)}, 1}, 2},
        {"no terms", {{}, {Op::constant(1.0)}, 0}, 0},
        {"2^127 per term, sum saturates", {{{1.0, 127}, {1.0, 127}, {1.0, 0}}, doubling, 0}, kU128Max},
        {"2^126 twice", {{{1.0, 126}, {1.0, 126}}, doubling, 0}, u128{1} << 127},
    };
    for (const Case& c : cases) EXPECT_TRUE(count_model_monomials(c.model) == c.count) << c.what;
    CompiledCoeff over = doubling;
    // Slot 128 would hold 2^128, so the single Add already saturates before any term sum.
    over.push_back(Op::add(127, 127));
    EXPECT_TRUE(count_model_monomials({{{1.0, 128}}, over, 0}) == kU128Max);
}

// Cross-checks the tape against the coefficient graph: random roots are compiled, and the
// resulting model must pass the defect check and match the summed monomial counts of its roots.
TEST(Model, CountEqualsTheCompiledCoefficientsMonomials) {
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 50; ++trial) {
        const std::vector<CoeffRef> nodes = oracle::random_dag(rng, 40, 2);
        std::vector<CoeffRef> roots;
        u128 expected = 0;
        for (int i = 0; i < 8; ++i) {
            // About one root in five (rng() % 5 == 0) is an empty CoeffRef, which adds nothing to
            // the expected total.
            roots.push_back(rng() % 5 ? nodes[rng() % nodes.size()] : CoeffRef{});
            if (roots.back()) expected += roots.back()->monomials();
        }
        CompiledRoots c = testing::compile_in_rounds(roots);
        SurrogateModel m{{}, std::move(c.tape), 2};
        // Each compiled slot becomes one term; the weight plays no part in counting.
        for (std::int64_t s : c.slots) m.terms.push_back({0.5, s});
        EXPECT_FALSE(find_model_defect(m));
        EXPECT_TRUE(count_model_monomials(m) == expected);
    }
}

// Messages must match exactly, and the ordering cases show the passes run in turn: an operand
// defect is reported before a parameter defect, and a parameter defect before a term-slot defect.
TEST(Model, DefectsAreFoundInCheckOrder) {
    const Op c = Op::constant(1.0);
    const Op cos0 = Op::trig(SymCoeffOp::Cos, 0, 0);
    // Tag 7 is none of the tags the check knows, so the first pass stops at the unknown-tag
    // message.
    const Op bad_tag{static_cast<SymCoeffOp>(7), 0, 0, 0};
    struct Case { const char* what; SurrogateModel model; const char* defect; };
    const Case cases[] = {
        {"valid", {{{1.0, -1}, {2.0, 1}}, {c, cos0}, 1}, nullptr},
        {"empty", {{}, {}, 0}, nullptr},
        {"Add reads itself", {{}, {c, Op::add(0, 1)}, 0},
         "corrupt CompiledCoeff tape: operation 1 reads slot 1, which is not an earlier operation"},
        {"Add reads ahead", {{}, {c, Op::add(2, 0), c}, 0},
         "corrupt CompiledCoeff tape: operation 1 reads slot 2, which is not an earlier operation"},
        {"Scale operand", {{}, {Op::scale(2.0, 0)}, 0},
         "corrupt CompiledCoeff tape: operation 0 reads slot 0, which is not an earlier operation"},
        {"Sin operand", {{}, {c, Op::trig(SymCoeffOp::Sin, 0, 5)}, 1},
         "corrupt CompiledCoeff tape: operation 1 reads slot 5, which is not an earlier operation"},
        {"unknown tag", {{}, {c, bad_tag}, 0}, "corrupt CompiledCoeff tape: unknown op tag 7"},
        {"parameter = n_params", {{}, {c, Op::trig(SymCoeffOp::Sin, 2, 0)}, 2},
         "corrupt CompiledCoeff tape: operation 1 uses parameter 2 but the model has n_params 2"},
        {"n_params 0 with a Cos", {{}, {c, cos0}, 0},
         "corrupt CompiledCoeff tape: operation 1 uses parameter 0 but the model has n_params 0"},
        {"operands before parameters", {{}, {c, cos0, Op::add(0, 3)}, 0},
         "corrupt CompiledCoeff tape: operation 2 reads slot 3, which is not an earlier operation"},
        {"term slot = tape length", {{{1.0, 0}, {1.0, 2}}, {c, cos0}, 1},
         "corrupt surrogate model: term 1 has slot 2 outside the tape of 2 operations"},
        {"term slot -2", {{{1.0, -2}}, {c}, 0}, "corrupt surrogate model: term 0 has slot -2 outside the tape of 1 operations"},
        {"parameters before terms", {{{1.0, 9}}, {c, cos0}, 0},
         "corrupt CompiledCoeff tape: operation 1 uses parameter 0 but the model has n_params 0"},
    };
    for (const Case& k : cases) {
        const std::optional<std::string> d = find_model_defect(k.model);
        // A null defect marks a model expected to pass; value_or prints "(none)" rather than
        // throwing when a defect was expected but none found.
        if (k.defect)
            EXPECT_EQ(d.value_or("(none)"), k.defect) << k.what;
        else
            EXPECT_FALSE(d) << k.what << ": " << *d;
    }
}

}  // namespace
}  // namespace vantor
