// MajoranaPropagator: the shared propagator class (ext/propagator_class.hpp)
// over Majorana monomials: 2 modes a site, at most 4096 modes.
#include "py/class_defs.hpp"
#include "ext/propagator_class.hpp"
#include "majorana/propagator.hpp"
#include "majorana/term_sum.hpp"

namespace vantor::py {
namespace {

constexpr PropagatorDocs kDocs = VANTOR_PROPAGATOR_DOCS("Majorana", "\n        ", "\n", "Fock state", "", "");

constexpr PropagatorClasses kClasses{ClassId::MajoranaPropagator, ClassId::MajoranaTermSum,
                                     ClassId::MajoranaMonomial, KeyAlgebra::majorana};

}  // namespace

ClassDef define_majorana_propagator() {
    return PropagatorClass<MajoranaAlgebra, "MajoranaPropagator", kClasses, kDocs>::define();
}

}  // namespace vantor::py
