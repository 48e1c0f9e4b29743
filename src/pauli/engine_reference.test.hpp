#pragma once
// The Pauli reference of the engine tests: anticommutation and product phase
// qubit by qubit from single-qubit products, not from the packed algebra.
#include "core/engine/engine_fixture.test.hpp"
#include "pauli/engine.hpp"

namespace vantor::testing {

/// i^k of the product of two single-qubit Paulis given as (x, z) bits.
inline int single_qubit_phase(int a, int b) {
    // Letters: 0 = I, 1 = X (x), 2 = Z (z), 3 = Y (x and z).
    if (a == 0 || b == 0 || a == b) return 0;
    const bool cyclic = (a == 1 && b == 3) || (a == 3 && b == 2) || (a == 2 && b == 1);  // XY, YZ, ZX
    return cyclic ? 1 : 3;
}

template <>
struct AlgebraReference<PauliAlgebra> {
    /// Anticommutation by qubits.
    template <int W>
    static bool anticommute(const KeyWords<W>& g, const KeyWords<W>& r) {
        int n = 0;
        for (std::uint64_t q = 0; q < 32 * W; ++q) {
            const int a = bit<W>(g, 2 * q) | (bit<W>(g, 2 * q + 1) << 1);
            const int b = bit<W>(r, 2 * q) | (bit<W>(r, 2 * q + 1) << 1);
            if (a != 0 && b != 0 && a != b) ++n;
        }
        return n % 2 == 1;
    }
    /// Product phase exponent by qubits.
    template <int W>
    static int phase(const KeyWords<W>& g, const KeyWords<W>& r) {
        int k = 0;
        for (std::uint64_t q = 0; q < 32 * W; ++q)
            k += single_qubit_phase(bit<W>(g, 2 * q) | (bit<W>(g, 2 * q + 1) << 1),
                                    bit<W>(r, 2 * q) | (bit<W>(r, 2 * q + 1) << 1));
        return k % 4;
    }
    /// Generator X0; Z0 and Y0 branch into each other; Z0 Z1 branches to the absent Y0 Z1.
    template <int W>
    static std::array<KeyWords<W>, 4> claim_keys() {
        return {key_of_bits<W>({0}).words, key_of_bits<W>({1}).words, key_of_bits<W>({0, 1}).words,
                key_of_bits<W>({1, 3}).words};
    }
};

}  // namespace vantor::testing
