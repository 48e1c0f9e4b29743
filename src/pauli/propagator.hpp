#pragma once
// The Pauli propagation run: how PauliString values meet the engine's keys,
// and the run entry of the float64 (and float32) instances.  Python-free.
#include "core/engine/engine_common.hpp"
#include "core/engine/run_loop.hpp"
#include "pauli/algebra.hpp"
#include "pauli/pauli_string.hpp"

#include <algorithm>
#include <optional>

namespace vantor {

/// Pauli operators in a run: n_units is the qubit count.
template <>
struct OperatorTraits<PauliAlgebra> {
    using Operator = PauliString;

    /// The key of p over n qubits; p must act only on qubits below n <= 32 W
    /// (checked before a run with unit_outside), else an invariant failure.
    template <int W>
    static PackedString<W> pack(const PauliString& p, std::uint64_t n_qubits) {
        check_invariant(!unit_outside(p, n_qubits), "a Pauli string acts beyond the run's qubits");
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
    /// The highest qubit p acts on, when it is n_qubits or above.
    static std::optional<std::uint64_t> unit_outside(const PauliString& p, std::uint64_t n_qubits) noexcept {
        const std::uint64_t end = std::max(p.x.bit_length(), p.z.bit_length());
        if (end > n_qubits) return end - 1;
        return std::nullopt;
    }
};

/// Output of a Pauli run with coefficients C.
template <class C>
using PauliRunOutput = EngineRunOutput<PauliString, C>;

/// run_pauli_engine: the Pauli run at the width of args.n_units (<= 2048).
template <class C>
PauliRunOutput<C> run_pauli_engine(const RunArguments<PauliString>& args, WorkerPool& pool) {
    return run_engine<PauliAlgebra, C>(args, pool);
}

#define VANTOR_EXTERN_PAULI_RUN(A, C, W) extern template struct RunLoop<A, C, W>;
VANTOR_ENGINE_WIDTHS(VANTOR_EXTERN_PAULI_RUN, PauliAlgebra, double)
VANTOR_ENGINE_WIDTHS(VANTOR_EXTERN_PAULI_RUN, PauliAlgebra, float)
#undef VANTOR_EXTERN_PAULI_RUN

}  // namespace vantor
