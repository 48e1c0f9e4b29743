#include "pauli/algebra.hpp"

#include "core/algebra/dense_oracle.test.hpp"
#include "core/algebra/tableau.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vantor {
namespace {

using oracle::C;

Bitset bits(std::initializer_list<std::uint64_t> list) {
    Bitset b;
    for (auto i : list) b.set(i);
    return b;
}

// Places a 2-qubit key (4 bits) on qubits q0, q0+1 of a W-word key.
template <int W>
PackedString<W> placed(std::uint64_t key4, std::uint64_t q0) {
    PackedString<W> s;
    for (std::uint64_t b = 0; b < 4; ++b)
        if ((key4 >> b) & 1U) s.set_bit(2 * q0 + b);
    return s;
}

// Every product, anticommutation and basis value on two qubits agrees with
// the matrices, also when the two qubits straddle a key word boundary.
template <int W>
void check_against_matrices(std::uint64_t q0) {
    for (std::uint64_t l = 0; l < 16; ++l) {
        for (std::uint64_t r = 0; r < 16; ++r) {
            const auto gl = prepare_generator(placed<W>(l, q0), -2.0);
            const PhasedProduct<W> p = pauli_product(gl, placed<W>(r, q0));
            ASSERT_EQ(p.string, placed<W>(l ^ r, q0));
            const oracle::Matrix lhs = oracle::pauli_key(l, 2) * oracle::pauli_key(r, 2);
            EXPECT_TRUE(oracle::equals_times(lhs, C{p.re, p.im} / -2.0, oracle::pauli_key(l ^ r, 2)))
                << "W=" << W << " l=" << l << " r=" << r;
            const oracle::Matrix rhs = oracle::pauli_key(r, 2) * oracle::pauli_key(l, 2);
            EXPECT_EQ(anticommutes(gl, placed<W>(r, q0)), oracle::equals_times(lhs, -1.0, rhs));
        }
        const oracle::Matrix m = oracle::pauli_key(l, 2);
        for (int state = 0; state < 4; ++state) {
            std::uint64_t words[W] = {};
            words[q0 / 64] |= std::uint64_t(state & 1) << (q0 % 64);
            words[(q0 + 1) / 64] |= std::uint64_t(state >> 1) << ((q0 + 1) % 64);
            const double v = basis_state_value(placed<W>(l, q0), std::span<const std::uint64_t>(words, W));
            EXPECT_EQ(v, m.at(state, state).real()) << "l=" << l << " state=" << state;
        }
    }
}

TEST(PauliAlgebra, AgreesWithMatrices) {
    check_against_matrices<1>(0);
    check_against_matrices<1>(30);
    check_against_matrices<2>(31);
    check_against_matrices<4>(63);
    check_against_matrices<64>(2046);
}

TEST(PauliAlgebra, ProductCases) {
    struct Case { std::uint64_t l, r; double coeff; std::uint64_t key; double re, im; };
    const Case cases[] = {
        {1, 2, 1.0, 3, 0.0, -1.0},   // X Z = -i Y
        {1, 2, -1.0, 3, -0.0, 1.0},  // negative coefficient: signed zero kept
        {2, 1, 1.0, 3, 0.0, 1.0},    // Z X = i Y
        {3, 3, 1.0, 0, 1.0, 0.0},    // Y Y = I
    };
    for (const auto& c : cases) {
        PackedString<1> l, r;
        l.words[0] = c.l;
        r.words[0] = c.r;
        const auto p = pauli_product(prepare_generator(l, c.coeff), r);
        EXPECT_EQ(p.string.words[0], c.key);
        EXPECT_EQ(p.re, c.re);
        EXPECT_EQ(std::signbit(p.re), std::signbit(c.re)) << c.l << "," << c.r << "," << c.coeff;
        EXPECT_EQ(p.im, c.im);
    }
    PackedString<1> y, x;
    y.words[0] = 3;
    x.words[0] = 1;
    EXPECT_EQ(prepare_generator(y, 1.0).swapped.words[0], 3U);
    EXPECT_EQ(prepare_generator(y, 1.0).y_count, 1U);
    EXPECT_EQ(prepare_generator(x, 1.0).swapped.words[0], 2U);
    EXPECT_EQ(prepare_generator(x, 1.0).y_count, 0U);
}

TEST(PauliAlgebra, BasisStateValue) {
    PackedString<1> zz;
    zz.words[0] = 10;  // Z on qubits 0 and 1
    const std::uint64_t one = 1, three = 3;
    EXPECT_EQ(basis_state_value(zz, {&one, 1}), -1.0);
    EXPECT_EQ(basis_state_value(zz, {&three, 1}), 1.0);
    EXPECT_EQ(basis_state_value(zz, {}), 1.0);
    EXPECT_EQ(basis_state_value(PackedString<1>{}, {}), 1.0);
    PackedString<1> zx;
    zx.words[0] = 2 | 4;
    EXPECT_EQ(basis_state_value(zx, {&one, 1}), 0.0);
    // High qubits read the upper half of a state word.
    PackedString<2> z33;
    z33.set_bit(2 * 33 + 1);
    const std::uint64_t s33 = std::uint64_t{1} << 33;
    EXPECT_EQ(basis_state_value(z33, {&s33, 1}), -1.0);
    EXPECT_EQ(basis_state_value(z33, {&one, 1}), 1.0);
}

TEST(PauliAlgebra, PackAndUnpack) {
    auto w1 = [](const Bitset& x, const Bitset& z, std::uint64_t n) { return pack_pauli_masks<1>(x, z, n); };
    ASSERT_TRUE(w1(bits({0}), bits({0}), 1));
    EXPECT_EQ(w1(bits({0}), bits({0}), 1)->words[0], 3U);
    EXPECT_EQ(w1(bits({2}), Bitset{}, 2)->words[0], 0U);  // qubit 2 beyond n_qubits
    EXPECT_EQ(w1(bits({31}), bits({5}), 40)->words[0], (std::uint64_t{1} << 62) | (std::uint64_t{1} << 11));
    EXPECT_FALSE(w1(bits({32}), Bitset{}, 40));          // beyond the key, below n_qubits
    EXPECT_TRUE(w1(bits({32}), Bitset{}, 32));           // beyond n_qubits: ignored
    EXPECT_FALSE(pack_pauli_masks<2>(Bitset{}, bits({64}), 100));
    EXPECT_EQ(pack_pauli_masks<2>(bits({33}), Bitset{}, 34)->words[1], std::uint64_t{1} << 2);

    PackedString<1> y;
    y.words[0] = 3;
    PauliMasks m = unpack_pauli_masks(y, 1);
    EXPECT_EQ(m.x, bits({0}));
    EXPECT_EQ(m.z, bits({0}));
    PackedString<1> x2;
    x2.words[0] = 4;
    EXPECT_TRUE(unpack_pauli_masks(x2, 1).x.empty());
    EXPECT_TRUE(unpack_pauli_masks(y, 0).z.empty());
    EXPECT_TRUE(unpack_pauli_masks(y, ~std::uint64_t{0}).x == bits({0}));

    // Round trip on a wide key with qubits in every half word.
    const Bitset x = bits({0, 31, 32, 63, 64, 100, 2047});
    const Bitset z = bits({1, 31, 64, 1500});
    auto key = pack_pauli_masks<64>(x, z, 2048);
    ASSERT_TRUE(key);
    EXPECT_EQ(pauli_weight(*key), 9U);
    EXPECT_EQ(y_count(*key), 2U);
    PauliMasks back = unpack_pauli_masks(*key, 2048);
    EXPECT_EQ(back.x, x);
    EXPECT_EQ(back.z, z);
    EXPECT_EQ(unpack_pauli_masks(*key, 64).x, bits({0, 31, 32, 63}));
}

// The fold guard read off the generator agrees with the layer's rows, for
// every generator on three qubits at a quarter turn.
TEST(PauliAlgebra, FoldGuardMatchesTheLayer) {
    const std::uint64_t n = 3;
    for (std::uint64_t g = 0; g < 64; ++g) {
        PackedString<1> key;
        key.words[0] = g;
        const auto layer = Tableau<1>::rotation_layer<PauliAlgebra>(n, key, 1.5707963267948966);
        ASSERT_TRUE(layer.has_value());
        EXPECT_EQ(PauliAlgebra::fold_keeps_weights<1>(key, n), !layer_changes_weight<1>(layer->forward)) << g;
    }
}

TEST(PauliAlgebra, LayerChangesWeight) {
    auto id = Tableau<1>::identity(3);
    EXPECT_FALSE(layer_changes_weight<1>(id.forward));
    EXPECT_FALSE(layer_changes_weight<1>(std::span<const TableauRow<1>>{}));
    // X_0 -> X_0 Z_1 touches two qubits.
    id.forward[0].image.words[0] = 1 | 8;
    EXPECT_TRUE(layer_changes_weight<1>(id.forward));
    // X_0 -> Y_0 stays on one qubit.
    id.forward[0].image.words[0] = 3;
    EXPECT_FALSE(layer_changes_weight<1>(id.forward));
}

}  // namespace
}  // namespace vantor
