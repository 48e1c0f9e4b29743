#include "pauli/algebra.hpp"

#include "core/algebra/tableau.inl"

namespace vantor {

// The Clifford frame over Pauli keys, one instance per width.
VANTOR_TABLEAU_WIDTHS(VANTOR_INSTANTIATE_TABLEAU_OPS, PauliAlgebra)

}  // namespace vantor
