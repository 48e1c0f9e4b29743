#pragma once
// The value of a `FrequencyTruncationPolicy`: the single-object form of a
// surrogate build's truncation settings, and its truncator list.
#include "core/policy/truncators.hpp"

#include <cstdint>
#include <optional>

namespace vantor {

/// Three optional limits, all absent by default.
struct FrequencyTruncationPolicy {
    std::optional<std::uint64_t> max_frequency;  ///< most trigonometric factors a monomial keeps
    std::optional<std::uint32_t> weight_cutoff;  ///< highest operator weight a term keeps
    std::optional<std::uint64_t> min_terms;      ///< live-term floor below which nothing is truncated
};

/// Frequency(max_frequency), Weight(weight_cutoff), TermBudget(min_terms), in
/// this order, each only when present.
TruncatorList decompose_frequency_policy(const FrequencyTruncationPolicy& policy);

}  // namespace vantor
