// MajoranaSurrogatePropagator: the shared surrogate propagator class
// (ext/surrogate_propagator_class.hpp) over Majorana monomials.
#include "ext/surrogate_propagator_class.hpp"
#include "majorana/propagator.hpp"
#include "majorana/term_sum.hpp"
#include "py/class_defs.hpp"
#include "surrogate/build.hpp"

namespace vantor::py {
namespace {

// The signature macro and the description are adjacent string literals, so they join into one
// class docstring.
constexpr SurrogatePropagatorDocs kDocs{
    .cls = VANTOR_SURROGATE_PROPAGATOR_SIGNATURE("MajoranaSurrogatePropagator")
        "Back-propagates Majorana observables symbolically.",
    .build = VANTOR_SURROGATE_BUILD_SIGNATURE,
};

// Names the Python classes this propagator is tied to: itself, the Majorana term sum, the Majorana
// monomial and the surrogate model.
constexpr SurrogateClasses kClasses{ClassId::MajoranaSurrogatePropagator, ClassId::MajoranaTermSum,
                                            ClassId::MajoranaMonomial, ClassId::MajoranaSurrogateModel};

}  // namespace

// The class definition comes from the shared template, with the Python class name passed as a
// template argument.
ClassDef define_majorana_surrogate_propagator() {
    return SurrogatePropagatorClass<MajoranaAlgebra, "MajoranaSurrogatePropagator", kClasses,
                                    kDocs>::define();
}

}  // namespace vantor::py
