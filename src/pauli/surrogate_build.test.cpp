// The symbolic build over Pauli keys: models evaluated at random parameters
// against a direct term-by-term propagation of the same circuit at those
// angles (Clifford angles that fold, angles that only scale, generic ones),
// at several key widths and partition counts; the loop's records.
#include "core/engine/partition_dispatch.hpp"
#include "pauli/propagator.hpp"
#include "surrogate/build.hpp"

#include "pauli/engine_reference.test.hpp"
#include "surrogate/evaluate.hpp"

#include <numbers>
#include <random>
#include <string_view>

namespace vantor::testing {
namespace {

using PauliInput = SurrogateBuildInput<PauliString>;

/// Letters I, X, Y, Z on qubits offset, offset + 1, ... of an n-qubit string.
PauliString pauli(std::string_view letters, std::uint64_t offset, std::uint64_t n) {
    Bitset x, z;
    for (std::size_t i = 0; i < letters.size(); ++i) {
        const std::uint64_t q = offset + i;
        if (letters[i] == 'X' || letters[i] == 'Y') x.set(q);
        if (letters[i] == 'Z' || letters[i] == 'Y') z.set(q);
    }
    return make_pauli_string(std::move(x), std::move(z), n);
}

/// The key of a string by the xz encoding (bit 2q = x, 2q + 1 = z), built qubit by qubit.
template <int W>
KeyWords<W> key_words(const PauliString& p) {
    KeyWords<W> k{};
    for (std::uint64_t q = 0; q < 32 * static_cast<std::uint64_t>(W); ++q) {
        if (p.x.test(q)) k[(2 * q) / 64] |= std::uint64_t{1} << ((2 * q) % 64);
        if (p.z.test(q)) k[(2 * q + 1) / 64] |= std::uint64_t{1} << ((2 * q + 1) % 64);
    }
    return k;
}

/// <b|P|b>: 0 with any x bit, else (-1)^(z bits on set state bits).
template <int W>
double basis_value(const KeyWords<W>& k, const Bitset& state) {
    int parity = 0;
    for (std::uint64_t q = 0; q < 32 * static_cast<std::uint64_t>(W); ++q) {
        if (bit<W>(k, 2 * q)) return 0.0;
        if (bit<W>(k, 2 * q + 1) && state.test(q)) parity ^= 1;
    }
    return parity ? -1.0 : 1.0;
}

/// The input's circuit at the given angles, propagated term by term.
template <int W>
double direct_expectation(const PauliInput& in, std::span<const double> params) {
    TermMap<W> m;
    for (const auto& [op, c] : in.terms) m[key_words<W>(op)] += c;
    for (const auto& layer : in.layers)
        for (const SurrogateGate<PauliString>& g : layer) {
            const double theta = g.param.kind == GateParam::Kind::Param ? params[g.param.index] : g.param.angle;
            m = direct_rotation<PauliAlgebra, W>(m, key_words<W>(g.generator), theta);
        }
    double e = 0.0;
    for (const auto& [k, c] : m) e += c * basis_value<W>(k, in.initial_state);
    return e;
}

/// A random circuit on 5 qubits placed at `offset` of n: one- and two-qubit
/// generators, parameters shared between gates, and fixed angles among them
/// (Clifford ones that fold, 0 and pi that only scale, generic ones).
PauliInput random_input(std::mt19937_64& rng, std::uint64_t n, std::uint64_t offset, std::uint64_t partitions) {
    const char letters[] = {'I', 'X', 'Y', 'Z'};
    const auto word = [&](std::size_t len) {
        std::string s(len, 'I');
        while (s.find_first_not_of('I') == std::string::npos)
            for (char& ch : s) ch = letters[rng() % 4];
        return s;
    };
    PauliInput in;
    in.n_units = n;
    in.partition_count = partitions;
    in.inline_positions = surrogate_inline_positions(n);
    in.n_params = 4;
    in.terms = {{pauli(word(5), offset, n), 0.75}, {pauli("ZZ", offset + 1, n), -0.5}, {pauli("Z", offset, n), 1.0}};
    for (std::uint64_t q = 0; q < 5; ++q)
        if (rng() % 2) in.initial_state.set(offset + q);
    const double fixed[] = {std::numbers::pi / 2, -std::numbers::pi / 2, std::numbers::pi, 0.0, 0.3, -1.1};
    in.layers.resize(4);
    for (auto& layer : in.layers)
        for (int i = 0; i < 4; ++i) {
            const std::uint64_t at = offset + rng() % 4;
            const GateParam p = rng() % 3 == 0 ? GateParam::fixed(fixed[rng() % std::size(fixed)])
                                               : GateParam::param(static_cast<std::uint32_t>(rng() % in.n_params));
            layer.push_back(SurrogateGate<PauliString>{std::nullopt, p, pauli(word(1 + rng() % 2), at, n)});
        }
    return in;
}

struct WidthCase {
    std::uint64_t n, offset;
};

class SurrogateBuildValues : public ::testing::TestWithParam<WidthCase> {};

// Every width, over partition counts 1, 3 and 8 (broadcast on pools of that
// size, and 3 partitions split over 8 threads): the model's value at random
// parameters is the direct propagation's.
TEST_P(SurrogateBuildValues, MatchDirectPropagation) {
    const WidthCase wc = GetParam();
    std::mt19937_64 rng(7 + wc.n);
    for (const auto& [threads, partitions] : {std::pair{1, 1}, {3, 3}, {8, 8}, {8, 3}}) {
        WorkerPool pool(static_cast<std::uint64_t>(threads));
        for (int circuit = 0; circuit < 4; ++circuit) {
            const PauliInput in = random_input(rng, wc.n, wc.offset, static_cast<std::uint64_t>(partitions));
            SurrogateBuildOutput out;
            pool.execute([&] { out = dispatch_surrogate_width<PauliAlgebra>(in, pool); });
            ASSERT_FALSE(find_model_defect(out.model));
            EXPECT_EQ(out.gate_events.size(), 16u);
            EXPECT_EQ(out.phases.partitions, static_cast<std::uint64_t>(partitions));
            for (int k = 0; k < 3; ++k) {
                std::vector<double> params(in.n_params);
                for (double& p : params) p = std::uniform_real_distribution<double>(-3.2, 3.2)(rng);
                const double want = with_packed_width(packed_width_for(wc.n), [&](auto w) {
                    return direct_expectation<decltype(w)::value>(in, params);
                });
                EXPECT_NEAR(evaluate_model(out.model, params, pool), want, 1e-12)
                    << "threads " << threads << " partitions " << partitions << " circuit " << circuit;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, SurrogateBuildValues,
                         ::testing::Values(WidthCase{5, 0}, WidthCase{40, 35}, WidthCase{130, 64},
                                           WidthCase{1024, 1019}, WidthCase{2048, 2043}));

/// One build on a pool of `threads`.
SurrogateBuildOutput build(const PauliInput& in, std::uint64_t threads = 1) {
    WorkerPool pool(threads);
    SurrogateBuildOutput out;
    pool.execute([&] { out = dispatch_surrogate_width<PauliAlgebra>(in, pool); });
    return out;
}

/// The model of `got` is that of `want`: the same tape, term slots and weights.
void expect_same_model(const SurrogateBuildOutput& got, const SurrogateBuildOutput& want, std::size_t steps) {
    EXPECT_EQ(got.model.tape, want.model.tape) << steps;
    ASSERT_EQ(got.model.terms.size(), want.model.terms.size());
    for (std::size_t k = 0; k < want.model.terms.size(); ++k) {
        EXPECT_EQ(got.model.terms[k].slot, want.model.terms[k].slot);
        EXPECT_EQ(got.model.terms[k].weight, want.model.terms[k].weight);
    }
}

// Emission, scans and absorbs in rounds of a few steps (a boundary inside the
// rows, the root pushes, the visits, the slot listing and the map's release;
// inside a scan's candidate words and a merge's column) make the model of
// one round, over one and several partitions.
TEST(SurrogateBuild, EmissionInSmallRoundsMakesTheSameModel) {
    std::mt19937_64 rng(3);
    for (const std::uint64_t partitions : {1, 3}) {
        PauliInput in = random_input(rng, 5, 0, partitions);
        const SurrogateBuildOutput whole = build(in, partitions);
        ASSERT_FALSE(whole.model.tape.empty());
        for (const std::size_t steps : {1, 2, 5}) {
            in.emit_round_steps = steps;
            in.rotation_round_rows = steps;
            expect_same_model(build(in, partitions), whole, steps);
        }
    }
}

// Gates over more than kInlineRows rows go in rounds on the pool (a pending
// signal check before each): the model is that of gates in one round each.
TEST(SurrogateBuild, GatesInRoundsOnThePoolMakeTheSameModel) {
    std::mt19937_64 rng(5);
    const char letters[] = {'I', 'X', 'Y', 'Z'};
    PauliInput in;
    in.n_units = 8;
    in.inline_positions = surrogate_inline_positions(8);
    in.n_params = 3;
    in.terms = {{pauli("ZZZZZZZZ", 0, 8), 1.0}, {pauli("XY", 3, 8), -0.5}};
    in.record_events = true;
    in.layers.resize(1);
    for (std::uint32_t g = 0; g < 20; ++g) {
        std::string s(8, 'I');
        for (char& ch : s) ch = letters[rng() % 4];
        in.layers[0].push_back(SurrogateGate<PauliString>{g, GateParam::param(g % 3), pauli(s, 0, 8)});
    }
    for (const std::uint64_t partitions : {1, 2}) {
        in.partition_count = partitions;
        const SurrogateBuildOutput whole = build(in, partitions);
        std::uint64_t most = 0;
        for (const GateEvent& e : whole.gate_events) most = std::max(most, e.terms);
        ASSERT_GE(most, kInlineRows);
        for (const std::size_t rows : {1, 999}) {
            in.rotation_round_rows = rows;
            expect_same_model(build(in, partitions), whole, rows);
        }
        in.rotation_round_rows = kRotationRoundRows;
    }
}

PauliInput one_gate(GateParam param) {
    PauliInput in;
    in.n_units = 1;
    in.inline_positions = surrogate_inline_positions(1);
    in.n_params = 1;
    in.terms = {{pauli("Z", 0, 1), 1.0}};
    in.layers = {{SurrogateGate<PauliString>{7, param, pauli("X", 0, 1)}}};
    return in;
}

// Z0 under a parameter gate on X0: Z0 keeps Cos(0, 1), Y0 gets Sin(0, 1),
// and only Z0 is read on |0>.
TEST(SurrogateBuild, OneParameterGate) {
    const SurrogateBuildOutput out = build(one_gate(GateParam::param(0)));
    ASSERT_EQ(out.model.terms.size(), 1u);
    EXPECT_EQ(out.model.terms[0].weight, 1.0);
    ASSERT_EQ(out.model.tape.size(), 2u);
    EXPECT_EQ(out.model.tape[0], TapeOp::constant(1.0));
    EXPECT_EQ(out.model.tape[1], TapeOp::trig(SymCoeffOp::Cos, 0, 0));
    EXPECT_EQ(out.model.terms[0].slot, 1);
    EXPECT_EQ(out.model.n_params, 1u);

    ASSERT_EQ(out.gate_events.size(), 1u);
    const GateEvent& g = out.gate_events[0];
    EXPECT_EQ(g.qiskit_gate_idx, 7u);
    EXPECT_EQ(g.terms, 2u);
    EXPECT_TRUE(g.monomials == 2);
    const MergeEvent& m = out.merge_events[0];
    EXPECT_EQ(m.terms_before, 2u);
    EXPECT_EQ(m.terms_after, 2u);
    EXPECT_TRUE(m.monomials_before == 1 && m.monomials_after == 2);
    EXPECT_FALSE(m.frequency || m.weight || m.coefficient);
    EXPECT_STREQ(m.trigger, "emit");
    EXPECT_EQ(out.phases.visited, 1u);
    EXPECT_EQ(out.phases.emitted, 1u);
    EXPECT_EQ(out.phases.terms, 2u);
    EXPECT_EQ(out.phases.inline_positions, 2u);
}

// A fixed pi/2 folds into the frame: no term changes, and Z0 is read as Y0
// on |0>, so the model has no terms.  pi/2 + 1e-7 branches instead.
TEST(SurrogateBuild, CliffordAngleFolds) {
    const SurrogateBuildOutput folded = build(one_gate(GateParam::fixed(std::numbers::pi / 2)));
    EXPECT_TRUE(folded.model.terms.empty());
    EXPECT_EQ(folded.phases.visited, 0u);
    EXPECT_EQ(folded.gate_events[0].terms, 1u);
    const SurrogateBuildOutput branched = build(one_gate(GateParam::fixed(std::numbers::pi / 2 + 1e-7)));
    EXPECT_EQ(branched.phases.visited, 1u);
    EXPECT_EQ(branched.gate_events[0].terms, 2u);
}

// A weight cutoff refuses a fold that changes weights (a two-qubit Clifford
// rotation), so the gate branches; a single-qubit one still folds.
TEST(SurrogateBuild, WeightCutoffRefusesWeightChangingFolds) {
    PauliInput in;
    in.n_units = 2;
    in.inline_positions = surrogate_inline_positions(2);
    in.terms = {{pauli("ZI", 0, 2), 1.0}};
    in.truncation.weight_cutoff = 2;
    in.layers = {{SurrogateGate<PauliString>{std::nullopt, GateParam::fixed(std::numbers::pi / 2), pauli("XX", 0, 2)}},
                 {SurrogateGate<PauliString>{std::nullopt, GateParam::fixed(std::numbers::pi / 2), pauli("X", 0, 2)}}};
    const SurrogateBuildOutput out = build(in);
    EXPECT_EQ(out.phases.visited, 1u);  // the XX gate branched, the X gate folded
    EXPECT_EQ(out.gate_events[0].terms, 2u);
    EXPECT_EQ(out.gate_events[1].terms, 2u);
}

// While the live count is below min_terms nothing is pruned or compacted:
// a cancelled coefficient keeps its row until a flush where the floor no
// longer holds.
TEST(SurrogateBuild, TermBudgetHoldsTheFlush) {
    PauliInput in;
    in.n_units = 1;
    in.inline_positions = surrogate_inline_positions(1);
    in.n_params = 1;
    in.terms = {{pauli("Z", 0, 1), 1.0}};
    in.truncation.frequency = 0;
    in.layers = {{SurrogateGate<PauliString>{std::nullopt, GateParam::param(0), pauli("X", 0, 1)}}};
    in.truncation.min_terms = 3;
    const SurrogateBuildOutput held = build(in);
    EXPECT_EQ(held.merge_events[0].terms_after, 2u);
    EXPECT_TRUE(held.merge_events[0].monomials_after == 2);
    ASSERT_EQ(held.model.terms.size(), 1u);
    in.truncation.min_terms = 2;
    const SurrogateBuildOutput pruned = build(in);
    EXPECT_EQ(pruned.merge_events[0].terms_after, 0u);
    EXPECT_TRUE(pruned.merge_events[0].monomials_after == 0);
    EXPECT_TRUE(pruned.model.terms.empty());
}

// Progress: ticks of progress_every gates, then the remainder, with the
// live terms and monomials.
TEST(SurrogateBuild, ProgressTicks) {
    struct Sink final : ProgressSink {
        std::uint64_t every = 3;
        std::vector<std::uint64_t> ticks;
        std::uint64_t progress_every() const override { return every; }
        void tick(std::uint64_t, std::uint64_t) noexcept override {}
        void tick_symbolic(std::uint64_t gates, std::uint64_t, unsigned __int128) noexcept override {
            ticks.push_back(gates);
        }
    } sink;
    PauliInput in = one_gate(GateParam::param(0));
    in.layers.assign(7, in.layers[0]);
    in.progress = &sink;
    build(in);
    EXPECT_EQ(sink.ticks, (std::vector<std::uint64_t>{3, 3, 1}));
}

}  // namespace
}  // namespace vantor::testing
