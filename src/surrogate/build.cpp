/*
 * Copies a propagator's truncation settings into the form a symbolic build applies at each flush,
 * treating a native truncator as a broken invariant.
 */
#include "surrogate/build.hpp"

namespace vantor {

SurrogateTruncation resolve_surrogate_truncation(const TruncationSettings& settings) {
    check_invariant(!settings.native, "a native truncator reached a symbolic build");
    // Each optional slot is copied as it stands, so an absent one stays absent.
    return SurrogateTruncation{.frequency = settings.frequency,
                               .coeff_cutoff = settings.coeff_cutoff,
                               .weight_cutoff = settings.weight_cutoff,
                               .min_terms = settings.min_terms,
                               .simplify = settings.simplify};
}

}  // namespace vantor
