// PauliSurrogatePropagator: the shared surrogate propagator class
// (ext/surrogate_propagator_class.hpp) over Pauli strings.
#include "ext/surrogate_propagator_class.hpp"
#include "pauli/propagator.hpp"
#include "pauli/term_sum.hpp"
#include "py/class_defs.hpp"
#include "surrogate/build.hpp"

namespace vantor::py {
namespace {

// kDocs holds the Python docstrings for the class and for its build method. Each string starts
// with a signature macro, and adjacent string literals join onto it, so the prose lines here come
// after that signature in the final text.
constexpr SurrogatePropagatorDocs kDocs{
    .cls = VANTOR_SURROGATE_PROPAGATOR_SIGNATURE("PauliSurrogatePropagator")
        "Back-propagates Pauli observables symbolically, producing a compiled model\n"
        "that can be re-evaluated for any parameter assignment.\n"
        "\n"
        "Arguments:\n"
        "    truncation: A list of truncator objects\n"
        "        (FrequencyTruncator, CoefficientTruncator, WeightTruncator,\n"
        "        TermBudget) applied at each flush, a single such truncator, a\n"
        "        legacy FrequencyTruncationPolicy (decomposed automatically), or None.\n"
        "    n_threads: Number of worker threads. Defaults to the system thread count.\n"
        "    logger: Optional Logger for verbose JSON Lines event logging.\n"
        "    progress_bar: Draw a tqdm bar over the build's gate loop.\n"
        "    progress_every: Gates between progress bar ticks. Defaults to 1.\n",
    .build = VANTOR_SURROGATE_BUILD_SIGNATURE
        "Compile the observable back-propagated through the circuit into a SurrogateModel.\n"
        "\n"
        "Arguments:\n"
        "    observable: The Pauli observable to back-propagate.\n"
        "    circuit: A SurrogatePauliCircuit.\n"
        "    initial_state: Fock state as a bitstring integer (default 0).",
};

// kClasses gives the class ids of the propagator, the term sum, the string and the model, in the
// field order of SurrogateClasses. The shared template uses them to bind the Python types that
// this propagator works with.
constexpr SurrogateClasses kClasses{ClassId::PauliSurrogatePropagator, ClassId::PauliTermSum,
                                         ClassId::PauliString, ClassId::PauliSurrogateModel};

}  // namespace

// The shared SurrogatePropagatorClass template is instantiated over PauliAlgebra with the class
// name, the class ids and the docs as template arguments. All of them are fixed at compile time,
// so a change to one of them rebuilds this class only.
ClassDef define_pauli_surrogate_propagator() {
    return SurrogatePropagatorClass<PauliAlgebra, "PauliSurrogatePropagator", kClasses, kDocs>::define();
}

}  // namespace vantor::py
