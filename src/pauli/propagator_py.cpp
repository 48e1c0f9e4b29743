// PauliPropagator: the shared propagator class (ext/propagator_class.hpp)
// over Pauli strings: at most 2048 qubits.
#include "py/class_defs.hpp"
#include "ext/propagator_class.hpp"
#include "pauli/propagator.hpp"
#include "pauli/term_sum.hpp"

namespace vantor::py {
namespace {

constexpr PropagatorDocs kDocs = VANTOR_PROPAGATOR_DOCS(
    "Pauli", " ", "", "Computational basis reference state", "Set the noise model for this propagator.",
    "The noise model used during propagation, if any.");

constexpr PropagatorClasses kClasses{ClassId::PauliPropagator, ClassId::PauliTermSum, ClassId::PauliString,
                                     KeyAlgebra::pauli};

}  // namespace

ClassDef define_pauli_propagator() {
    return PropagatorClass<PauliAlgebra, "PauliPropagator", kClasses, kDocs>::define();
}

}  // namespace vantor::py
