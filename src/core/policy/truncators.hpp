#pragma once
// Truncation settings: the values of the truncation classes, the truncator
// union, its fold into one slot per kind, the per-run record the engine
// consults, and the per-term keep test every truncating caller runs.
#include "core/policy/native_plugin.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace vantor {

/// Value of a `TruncationPolicy`: weight and coefficient cutoffs and a term floor.
struct TruncationPolicy {
    std::optional<std::uint32_t> weight_cutoff;
    double coeff_cutoff = 0.0;
    std::optional<std::uint64_t> min_terms;

    /// True when a term of this weight and |coefficient| is discarded:
    /// weight > weight_cutoff, or abs_coeff < coeff_cutoff (false with a NaN).
    bool should_truncate(std::uint32_t weight, double abs_coeff) const {
        return (weight_cutoff && weight > *weight_cutoff) || abs_coeff < coeff_cutoff;
    }
};

// Values of the single-field truncator classes; each is also the payload of
// its entry in a truncator list.
struct FrequencyTruncator { std::optional<std::uint64_t> frequency; };
struct CoefficientTruncator { std::optional<double> coefficient; };
struct WeightTruncator { std::optional<std::uint32_t> weight; };
struct TermBudget { std::optional<std::uint64_t> min_terms; };
struct Simplify { bool enabled = true; };
/// A loaded truncation plug-in; copies share it.
struct NativeTruncator { std::shared_ptr<const NativePlugin> plugin; };

/// One entry of a truncator list; the variant index is the entry's tag.
using Truncator = std::variant<FrequencyTruncator, CoefficientTruncator, WeightTruncator, TermBudget,
                               Simplify, NativeTruncator>;

/// Tags of the truncator union, in variant order.
enum class TruncatorTag : std::uint8_t { Frequency, Coefficient, Weight, TermBudget, Simplify, Native };

inline TruncatorTag truncator_tag(const Truncator& t) { return static_cast<TruncatorTag>(t.index()); }

/// A propagator's truncators, in the order given; kinds may repeat.
using TruncatorList = std::vector<Truncator>;

/// The entries of a `TruncationPolicy`: Weight (when set), Coefficient (when
/// coeff_cutoff > 0), TermBudget (when set), in this order.
TruncatorList decompose_policy(const TruncationPolicy& policy);

/// A truncator list folded to one slot per kind (the last entry of each kind wins).
struct TruncationSettings {
    std::optional<std::uint64_t> frequency;
    std::optional<double> coeff_cutoff;
    std::optional<std::uint64_t> min_terms;
    std::optional<std::uint32_t> weight_cutoff;
    std::shared_ptr<const NativePlugin> native;  ///< null when no native entry
    bool simplify = false;
};

/// Folds a list: each entry overwrites its kind's slot, an empty value included.
TruncationSettings fold_truncators(const TruncatorList& list);

/// ValueError texts of the propagators' list checks.
inline constexpr const char* kSurrogateOnlyTruncatorsMessage =
    "FrequencyTruncator/Simplify only apply to surrogate propagation, use WeightTruncator / "
    "CoefficientTruncator / TermBudget with the numerical propagator";
inline constexpr const char* kNumericalOnlyTruncatorMessage =
    "NativeTruncator only applies to numerical propagation, use it with "
    "PauliPropagator/MajoranaPropagator instead";

/// True when the list holds a Frequency or Simplify entry (numerical runs refuse them).
bool has_surrogate_only_entry(const TruncatorList& list);
/// True when the list holds a Native entry (surrogate runs refuse it).
bool has_native_entry(const TruncatorList& list);

/// Where the run stands in its layers, as the passes and plug-ins see it:
/// the layers processed before the current one (0 for the circuit's last
/// layer, which runs first) and the run's layer count.  Both are 0 before the
/// first layer, while the observable is taken in.
struct LayerContext {
    std::uint32_t index = 0;
    std::uint32_t n_layers = 0;
};

/// What one numerical run consults: the settings' cutoffs and a native handle.
struct ResolvedTruncation {
    std::optional<double> coeff_cutoff;
    std::optional<std::uint64_t> min_terms;
    std::optional<std::uint32_t> weight_cutoff;
    std::shared_ptr<const NativeTruncatorOps> native;  ///< null when none

    /// The copy used for a gate while the live term count is below min_terms:
    /// no cutoffs and no native truncator, the same min_terms.
    ResolvedTruncation relaxed() const {
        ResolvedTruncation r;
        r.min_terms = min_terms;
        return r;
    }
    /// True when the per-layer truncation pass has something to do.
    bool truncates() const { return coeff_cutoff || weight_cutoff || native; }
    /// True when the native truncator reads the terms' keys (dependency value
    /// 1): the run then gives up the Clifford frame.
    bool native_reads_keys() const { return native && (native->depends() & kPluginDependsKey) != 0; }
    /// True when the term budget relaxes a gate with `live_terms` terms.
    bool budget_relaxes(std::uint64_t live_terms) const { return min_terms && live_terms < *min_terms; }
};

/// The run's record: the settings' cutoffs, a new native handle (one more
/// reference on the plug-in).
ResolvedTruncation resolve_truncation(const TruncationSettings& settings);

/// The record that applies a TruncationPolicy's cutoffs: its weight cutoff
/// when set and its coefficient cutoff always (a zero cutoff still refuses NaN).
ResolvedTruncation policy_truncation(const TruncationPolicy& policy);

/// The keep test's outcome for one term.
enum class KeepVerdict : std::uint8_t {
    Keep,
    OverWeight,  ///< weight > weight_cutoff with no native truncator set
    Refused,     ///< refused by the native truncator or the coefficient cutoff
};

/// The keep test of one term, run by every truncating caller.  With a native
/// truncator its answer alone decides (cutoffs ignored; it sees the term's key,
/// unit count, weight, basis kind and the layer position).  Otherwise
/// weight > weight_cutoff is OverWeight, then with a coefficient cutoff the
/// term is kept exactly when magnitude >= cutoff (NaN refused).  `magnitude`
/// is |coefficient| as f64 (a float32 compares by its exact widened value);
/// `weight()` is called at most once, only when the weight is read.
template <class WeightFn>
inline KeepVerdict truncation_verdict(const ResolvedTruncation& t, LayerContext layer, std::uint32_t basis_kind,
                                      std::span<const std::uint64_t> key, std::uint64_t n_units, double magnitude,
                                      WeightFn&& weight) {
    if (t.native) {
        const PluginTerm term = plugin_term(basis_kind, key, n_units, weight(), layer.index, layer.n_layers);
        return t.native->keep(term, magnitude) ? KeepVerdict::Keep : KeepVerdict::Refused;
    }
    if (t.weight_cutoff && weight() > *t.weight_cutoff) return KeepVerdict::OverWeight;
    if (t.coeff_cutoff && !(magnitude >= *t.coeff_cutoff)) return KeepVerdict::Refused;
    return KeepVerdict::Keep;
}

}  // namespace vantor
