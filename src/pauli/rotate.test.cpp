// The rotation cases over Pauli keys, and the Pauli-specific ones.
#include "core/engine/rotate_cases.test.hpp"
#include "pauli/engine_reference.test.hpp"
#include "surrogate/engine_coeff.hpp"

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

// A merge that grows its partition past every row count it held gives the
// pages of the routed rows it merged back (they read as zero afterwards); the
// rows and coefficients come out as those of a merge whose partition already
// held as many rows and keeps the pages, and the grid works on afterwards.
TEST(Rotation, MergeGivesGridPagesBackOnlyWhileGrowing) {
    using Cfg = Config<PauliAlgebra, double, 1>;
    using Step = Harness<Cfg>::Step;
    // Enough distinct rows for a mapped cell of several huge pages, every
    // seventh routed twice (a hit on a row appended earlier in the same cell).
    constexpr std::uint64_t kKeys = 800000;
    static_assert(kKeys * sizeof(Harness<Cfg>::Step::Row) > 2 * kLargeBlockBytes);
    const auto fill = [](Harness<Cfg>& h, double scale) {
        auto& cell = h.scan.row(0)[0];
        cell.clear();
        for (std::uint64_t i = 1; i <= kKeys; ++i) {
            PackedString<1> k;
            k.words[0] = i;
            cell.push_back({k, packed_hash(k), scale * static_cast<double>(i)});
            if (i % 7 == 0) cell.push_back({k, packed_hash(k), scale});
        }
    };
    Harness<Cfg> growing(1, 32), held(1, 32);
    held.parts[0].rows_held = kKeys;
    std::atomic<std::uint64_t> busy{0};
    for (const double scale : {1.0, 2.0}) {
        for (Harness<Cfg>* h : {&growing, &held}) {
            fill(*h, scale);
            const Step::AbsorbContext ctx{1, h->scan, nullptr, busy};
            const RowCount r = Step::absorb_partition(ctx, 0, h->parts[0]);
            EXPECT_EQ(r.rows, scale == 1.0 ? kKeys : 0u);
        }
        // Only the first merge grew the partition past what it held.
        EXPECT_EQ(growing.scan.cell(0, 0)[0].hash == 0, scale == 1.0);
        EXPECT_NE(held.scan.cell(0, 0)[0].hash, 0u);
        EXPECT_EQ(rows_of(growing), rows_of(held));
    }
    EXPECT_EQ(growing.parts[0].rows_held, kKeys);
    const auto rows = rows_of(growing);
    ASSERT_EQ(rows.size(), kKeys);
    EXPECT_EQ(rows[6].second, 3.0 * 7.0 + 3.0);
    EXPECT_EQ(rows[kKeys - 1].second, 3.0 * static_cast<double>(kKeys));
}

// A symbolic merge of a mapped cell into a partition that grows past what it
// held: the routed rows hold counted references to one shared coefficient
// (every seventh key routed twice, its row then an Add node holding two).
// Once the cell is emptied only the partition's references are left, and
// once the partition is emptied only the test's own.
TEST(Rotation, MergeOfCountedCoefficientsLeavesNoReferenceBehind) {
    using Cfg = Config<PauliAlgebra, CoeffRef, 1>;
    using Step = Harness<Cfg>::Step;
    constexpr std::uint64_t kKeys = 600000;
    static_assert(kKeys * sizeof(Step::Row) > kLargeBlockBytes);
    const CoeffRef shared = sym_const(0.5);
    Harness<Cfg> h(1, 32);
    auto& cell = h.scan.row(0)[0];
    for (std::uint64_t i = 1; i <= kKeys; ++i) {
        PackedString<1> k;
        k.words[0] = i;
        cell.push_back({k, packed_hash(k), shared});
        if (i % 7 == 0) cell.push_back({k, packed_hash(k), shared});
    }
    ASSERT_TRUE(is_mapped_block(cell.capacity() * sizeof(Step::Row)));
    ASSERT_EQ(shared->use_count(), 1 + cell.size());
    std::atomic<std::uint64_t> busy{0};
    const Step::AbsorbContext ctx{1, h.scan, nullptr, busy};
    EXPECT_EQ(Step::absorb_partition(ctx, 0, h.parts[0]).rows, kKeys);
    h.scan.empty_cells();
    EXPECT_EQ(shared->use_count(), 1 + kKeys + kKeys / 7);
    h.parts[0].coeffs.clear();
    EXPECT_EQ(shared->use_count(), 1u);
}

}  // namespace
}  // namespace vantor::testing
