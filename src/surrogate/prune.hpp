#pragma once
// Truncation of one symbolic coefficient by its per-node figures, without
// multiplying it out: whole subgraphs go as soon as their figures show that
// every monomial in them is dropped, subgraphs that lose nothing stay the same
// shared nodes, and only the nodes above a removed part are rebuilt.
#include "surrogate/symcoeff.hpp"

#include <cstdint>
#include <optional>

namespace vantor {

/// Drops the monomials of the slot's coefficient that pass more than
/// max_frequency Cos and Sin nodes on their path (frequency rule), and those
/// that a positive (or NaN) cutoff shows to be below it by the node bounds,
/// Scale factors above a node counted as 2^ceil(log2|c|) (coefficient rule;
/// a monomial reaching the cutoff is never dropped).  The slot may end up
/// empty.  Neither setting: the slot is untouched.
void prune_coefficient(CoeffRef& slot, std::optional<std::uint32_t> max_frequency, std::optional<double> cutoff);

}  // namespace vantor
