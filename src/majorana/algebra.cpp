#include "majorana/algebra.hpp"

#include "core/algebra/tableau.inl"

namespace vantor {

// The Clifford frame over Majorana keys, one instance per width.
VANTOR_INSTANTIATE_TABLEAU_OPS(MajoranaAlgebra, 1)
VANTOR_INSTANTIATE_TABLEAU_OPS(MajoranaAlgebra, 2)
VANTOR_INSTANTIATE_TABLEAU_OPS(MajoranaAlgebra, 4)
VANTOR_INSTANTIATE_TABLEAU_OPS(MajoranaAlgebra, 8)
VANTOR_INSTANTIATE_TABLEAU_OPS(MajoranaAlgebra, 16)
VANTOR_INSTANTIATE_TABLEAU_OPS(MajoranaAlgebra, 32)
VANTOR_INSTANTIATE_TABLEAU_OPS(MajoranaAlgebra, 64)

}  // namespace vantor
