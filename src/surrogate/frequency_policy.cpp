/*
 * Turns the optional limits of a FrequencyTruncationPolicy into truncator entries, one per limit
 * present.
 */
#include "surrogate/frequency_policy.hpp"

namespace vantor {

TruncatorList decompose_frequency_policy(const FrequencyTruncationPolicy& policy) {
    TruncatorList out;
    // Presence is tested, so a limit of 0 still adds an entry.
    if (policy.max_frequency) out.push_back(FrequencyTruncator{policy.max_frequency});
    if (policy.weight_cutoff) out.push_back(WeightTruncator{policy.weight_cutoff});
    if (policy.min_terms) out.push_back(TermBudget{policy.min_terms});
    return out;
}

}  // namespace vantor
