#include "pauli/algebra.hpp"

#include "core/algebra/tableau.inl"

namespace vantor {

// The Clifford frame over Pauli keys, one instance per width.
VANTOR_INSTANTIATE_TABLEAU_OPS(PauliAlgebra, 1)
VANTOR_INSTANTIATE_TABLEAU_OPS(PauliAlgebra, 2)
VANTOR_INSTANTIATE_TABLEAU_OPS(PauliAlgebra, 4)
VANTOR_INSTANTIATE_TABLEAU_OPS(PauliAlgebra, 8)
VANTOR_INSTANTIATE_TABLEAU_OPS(PauliAlgebra, 16)
VANTOR_INSTANTIATE_TABLEAU_OPS(PauliAlgebra, 32)
VANTOR_INSTANTIATE_TABLEAU_OPS(PauliAlgebra, 64)

}  // namespace vantor
