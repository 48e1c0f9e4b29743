#pragma once
// The one algebra hook the engine adds to the algebra policies: which query
// key finds the rows anticommuting with a generator in a partition's inverted
// index.  Everything else (product, anticommutation, weight, basis kind) is
// the policy's own (PauliAlgebra, MajoranaAlgebra).
#include "core/algebra/packed_string.hpp"
#include "majorana/algebra.hpp"
#include "pauli/algebra.hpp"

namespace vantor {

/// Candidate query of the scan for an algebra: the rows R with
/// |R & query_key(g)| odd, XORed with the odd-degree rows when xor_odd_rows(g).
template <class Algebra>
struct CandidateQuery;

/// Pauli: R anticommutes with G iff |R & swap_xz(G)| is odd.
template <>
struct CandidateQuery<PauliAlgebra> {
    template <int W>
    static const PackedString<W>& query_key(const PreparedGenerator<W>& g) noexcept { return g.swapped; }
    template <int W>
    static bool xor_odd_rows(const PreparedGenerator<W>&) noexcept { return false; }
};

/// Majorana: R anticommutes with G iff |R & G| + (|G| odd ? |R| : 0) is odd.
template <>
struct CandidateQuery<MajoranaAlgebra> {
    template <int W>
    static const PackedString<W>& query_key(const PreparedMonomial<W>& g) noexcept { return g.key; }
    template <int W>
    static bool xor_odd_rows(const PreparedMonomial<W>& g) noexcept { return g.odd; }
};

}  // namespace vantor
