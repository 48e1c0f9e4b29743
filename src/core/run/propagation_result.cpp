/*
 * Builds the repr text of a result: the expectation value in positional form, only the count of
 * n_terms entries, then the key bytes and the below-cutoff count.
 */
#include "core/run/propagation_result.hpp"

#include "core/number_format.hpp"

namespace vantor {

std::string PropagationResult::repr() const {
    return "PropagationResult(expectation_value=" + format_positional(expectation_value) +
           ", n_terms=[" + std::to_string(n_terms.size()) +
           " entries], sparse_key_bytes=" + std::to_string(sparse_key_bytes) +
           ", terms_below_cutoff=" + std::to_string(terms_below_cutoff) + ")";
}

}  // namespace vantor
