#pragma once
// The one hook the engine asks of an algebra beyond its policy (product,
// anticommutation, weight, basis kind): which query key finds the rows
// anticommuting with a generator in a partition's inverted index.  Each
// algebra specialises it beside its policy.
#include "core/algebra/packed_string.hpp"

namespace vantor {

/// Candidate query of the scan for an algebra: the rows R with
/// |R & query_key(g)| odd, XORed with the odd-degree rows when xor_odd_rows(g).
/// A specialisation provides, for every width W and prepared generator g,
///   static const PackedString<W>& query_key(const Algebra::Prepared<W>& g) noexcept;
///   static bool xor_odd_rows(const Algebra::Prepared<W>& g) noexcept;
template <class Algebra>
struct CandidateQuery;

}  // namespace vantor
