#pragma once
// The Pauli propagation run: how PauliString values meet the engine's keys,
// and the run entry of the float64 (and float32) instances.  Python-free.
#include "core/engine/engine_common.hpp"
#include "core/engine/run_loop.hpp"
#include "pauli/algebra.hpp"
#include "pauli/pauli_string.hpp"
#include "pauli/term_sum.hpp"

#include <algorithm>
#include <optional>
#include <span>

namespace vantor {

/// Pauli operators in a run: n_units is the qubit count.
template <>
struct OperatorTraits<PauliAlgebra> {
    using Operator = PauliString;
    static constexpr OperatorIndices kIndices{.name = "qubit", .per_unit = 1};

    /// The key of p over n qubits (n <= 32 W, p within them).
    template <int W>
    static PackedString<W> pack(const PauliString& p, std::uint64_t n_qubits) {
        const std::optional<PackedString<W>> key = pack_pauli_masks<W>(p.x, p.z, n_qubits);
        check_invariant(key.has_value(), "a Pauli string does not fit the run's key width");
        return *key;
    }
    /// The string of a key on n qubits (bits of qubits at or above n dropped).
    template <int W>
    static PauliString unpack(const PackedString<W>& key, std::uint64_t n_qubits) {
        PauliMasks m = unpack_pauli_masks<W>(key, n_qubits);
        return make_pauli_string(std::move(m.x), std::move(m.z), n_qubits);
    }
    /// The planes of a key on n qubits as a term store holds them (x, then z),
    /// each kPauliMaskWords<W> words, without building the string.
    template <int W>
    static void store_planes(const PackedString<W>& key, std::uint64_t n_qubits, std::span<std::uint64_t> x,
                             std::span<std::uint64_t> z) {
        pauli_mask_words<W>(key, n_qubits, x.data(), z.data());
    }
    template <int W>
    static constexpr std::size_t kStorePlaneWords = kPauliMaskWords<W>;
    /// One past the highest qubit p acts on.
    static std::uint64_t index_end(const PauliString& p) noexcept {
        return std::max(p.x.bit_length(), p.z.bit_length());
    }
};

}  // namespace vantor

VANTOR_DECLARE_RUN(PauliAlgebra, double)
VANTOR_DECLARE_RUN(PauliAlgebra, float)
