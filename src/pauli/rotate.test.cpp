// The rotation cases over Pauli keys, and the Pauli-specific ones.
#include "core/engine/rotate_cases.test.hpp"
#include "pauli/engine_reference.test.hpp"

#include <atomic>

namespace vantor::testing {

using PauliConfigs = ::testing::Types<Config<PauliAlgebra, double, 1>, Config<PauliAlgebra, float, 2>,
                                      Config<PauliAlgebra, double, 8>>;
using PauliPairConfigs = ::testing::Types<Config<PauliAlgebra, double, 1>, Config<PauliAlgebra, float, 4>>;
VANTOR_ROTATION_CASES(Pauli, PauliConfigs, PauliPairConfigs);

namespace {

// Weight cutoff: a branch over the cutoff is dropped without any count but
// `visited`; one at the cutoff is routed.
TEST(Rotation, WeightCutoffDropsSilently) {
    using Cfg = Config<PauliAlgebra, double, 1>;
    WorkerPool pool(1);
    Harness<Cfg> h(1, 4);
    h.add(key_of_bits<1>({1}), 1.0);        // Z0 -> Y0, weight 1
    h.add(key_of_bits<1>({1, 2, 4}), 1.0);  // Z0 X1 X2 -> weight 3
    ResolvedTruncation t;
    t.weight_cutoff = 1;
    const RowCount r = h.rotate(pool, key_of_bits<1>({0}), 0.5, t);
    EXPECT_EQ(r.rows, 1u);
    EXPECT_EQ(h.parts[0].visited, 2u);
    EXPECT_EQ(h.parts[0].emitted, 1u);
    EXPECT_EQ(h.parts[0].declined, 0u);
    EXPECT_EQ(h.terms().count(key_of_bits<1>({0, 1}).words), 1u);
    EXPECT_EQ(h.terms().count(key_of_bits<1>({0, 1, 2, 4}).words), 0u);
}

// A claim slot pointing past the declined branches is a broken invariant:
// the absorb phase reports it as a fatal error before it walks the declined
// branches.
TEST(Rotation, ClaimSlotPastDeclinedBranchesIsFatal) {
    using Cfg = Config<PauliAlgebra, double, 1>;
    using Step = Harness<Cfg>::Step;
    Harness<Cfg> h(1, 4);
    const PackedString<1> a = key_of_bits<1>({1}), b = key_of_bits<1>({3});
    h.add(a, 1.0);
    h.add(b, 1.0);
    Partition<double, 1>& p = h.parts[0];
    p.claim_slot = {0x40000000, 1};  // row 0 claims a declined branch that does not exist
    p.declined_rows = {0, 1};
    p.declined_coeffs = {0.1, 0.2};
    h.scan.row(0)[0].push_back({a, packed_hash(a), 0.5});  // hits row 0
    const auto g = PauliAlgebra::prepare(key_of_bits<1>({0}), 1.0);
    Step::RevivalPart revival{g, h.revival};
    std::atomic<std::uint64_t> busy{0};
    const Step::AbsorbContext ctx{1, h.scan, &revival, busy};
    EXPECT_THROW(Step::absorb_partition(ctx, 0, p), FatalError);
}

}  // namespace
}  // namespace vantor::testing
