#include "majorana/algebra.hpp"

#include "core/algebra/tableau.inl"

namespace vantor {

// The Clifford frame over Majorana keys, one instance per width.
VANTOR_TABLEAU_WIDTHS(VANTOR_INSTANTIATE_TABLEAU_OPS, MajoranaAlgebra)

}  // namespace vantor
