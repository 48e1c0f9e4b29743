#pragma once
// Canonical form of symbolic coefficients: multiplied out, equal monomials
// merged, zero ones dropped, and rebuilt as a balanced sum of one node chain
// per monomial.
#include "surrogate/symcoeff.hpp"

#include <span>

namespace vantor {

/// Rewrites every non-empty slot of one chunk (a contiguous run of one
/// partition's slots) into its canonical form; a slot whose monomials all
/// come out zero becomes empty.  A node shared inside the chunk is multiplied
/// out once, and slots holding the same node get the same rebuilt node.
///
/// Monomial order: an Add lists its first operand's monomials, then the
/// second operand's new ones (first occurrence).  Merged constants are
/// 0.0 + k1 + k2 + ... in that order; Scale factors are multiplied into the
/// constants innermost first.  A monomial chain is Const(k) wrapped, for each
/// parameter in ascending order, by its Cos nodes and then its Sin nodes; the
/// chains are joined level by level as [Add(l0, l1), Add(l2, l3), ...], an
/// odd last one passing up unpaired.
void simplify_coefficients(std::span<CoeffRef> chunk);

}  // namespace vantor
