/*
 * Converts between the forms truncation settings take. A TruncationPolicy decomposes into list
 * entries, and a list folds into one slot per kind. The folded settings, or a policy directly,
 * then resolve into the per-run record that the keep test consults. Two predicates scan a list for
 * entries that one kind of run refuses.
 */
#include "core/policy/truncators.hpp"

namespace vantor {

TruncatorList decompose_policy(const TruncationPolicy& policy) {
    TruncatorList out;
    // A weight cutoff of 0 is still set and yields an entry. A coefficient cutoff that is zero,
    // negative or NaN yields none.
    if (policy.weight_cutoff) out.emplace_back(WeightTruncator{policy.weight_cutoff});
    if (policy.coeff_cutoff > 0.0) out.emplace_back(CoefficientTruncator{policy.coeff_cutoff});
    if (policy.min_terms) out.emplace_back(TermBudget{policy.min_terms});
    return out;
}

TruncationSettings fold_truncators(const TruncatorList& list) {
    TruncationSettings s;
    // Later entries overwrite earlier ones: [Weight 3, Weight 5] folds to weight_cutoff 5, and a
    // later Weight with no value clears the slot.
    for (const Truncator& entry : list) {
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, FrequencyTruncator>) s.frequency = v.frequency;
                else if constexpr (std::is_same_v<V, CoefficientTruncator>) s.coeff_cutoff = v.coefficient;
                else if constexpr (std::is_same_v<V, WeightTruncator>) s.weight_cutoff = v.weight;
                else if constexpr (std::is_same_v<V, TermBudget>) s.min_terms = v.min_terms;
                else if constexpr (std::is_same_v<V, Simplify>) s.simplify = v.enabled;
                else s.native = v.plugin;  // the new reference is taken before the old one goes
            },
            entry);
    }
    return s;
}

bool has_surrogate_only_entry(const TruncatorList& list) {
    for (const Truncator& t : list) {
        const TruncatorTag tag = truncator_tag(t);
        if (tag == TruncatorTag::Frequency || tag == TruncatorTag::Simplify) return true;
    }
    return false;
}

bool has_native_entry(const TruncatorList& list) {
    for (const Truncator& t : list)
        if (truncator_tag(t) == TruncatorTag::Native) return true;
    return false;
}

ResolvedTruncation resolve_truncation(const TruncationSettings& settings) {
    ResolvedTruncation r;
    r.coeff_cutoff = settings.coeff_cutoff;
    r.min_terms = settings.min_terms;
    r.weight_cutoff = settings.weight_cutoff;
    // A new ops handle is made only when a native plug-in is set, so r.native stays null
    // otherwise.
    if (settings.native) r.native = std::make_shared<const NativeTruncatorOps>(settings.native);
    return r;
}

// min_terms is not carried over. The coefficient cutoff is always set, even at 0, so a NaN
// magnitude is still refused.
ResolvedTruncation policy_truncation(const TruncationPolicy& policy) {
    ResolvedTruncation r;
    r.weight_cutoff = policy.weight_cutoff;
    r.coeff_cutoff = policy.coeff_cutoff;
    return r;
}

}  // namespace vantor
