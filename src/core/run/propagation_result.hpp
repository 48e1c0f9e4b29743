#pragma once
// The value of a `PropagationResult`: what expectation_value returns.
#include <cstdint>
#include <string>
#include <vector>

namespace vantor {

struct PropagationResult {
    std::vector<std::uint64_t> n_terms;    ///< live terms after each gate, in application order
    double expectation_value = 0.0;        ///< on the run's reference state
    std::uint64_t sparse_key_bytes = 0;    ///< resident key storage of the evolved term sum
    std::uint64_t terms_below_cutoff = 0;  ///< live terms below the coefficient cutoff

    /// "PropagationResult(expectation_value=<positional>, n_terms=[N entries],
    /// sparse_key_bytes=B, terms_below_cutoff=C)".
    std::string repr() const;
};

}  // namespace vantor
