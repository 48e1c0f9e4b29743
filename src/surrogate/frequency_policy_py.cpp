// FrequencyTruncationPolicy, served by the descriptor-driven field classes.
#include "surrogate/frequency_policy_py.hpp"

#include "core/policy/truncators_py.hpp"
#include "py/class_defs.hpp"
#include "py/fields.hpp"
#include "surrogate/frequency_policy.hpp"

namespace vantor::py {
namespace {

// Descriptor for the generic field-class machinery: each Field binds a Python attribute name and
// docstring to one policy member.
struct FrequencyTruncationPolicyClass {
    using Value = vantor::FrequencyTruncationPolicy;
    static constexpr auto fields = std::tuple{
        Field<&Value::max_frequency>{"max_frequency",
                                     "Drop monomials with more than this many trig factors (None = no limit)."},
        Field<&Value::weight_cutoff>{"weight_cutoff",
                                     "Drop Pauli/Majorana terms with weight exceeding this value (None = no limit)."},
        Field<&Value::min_terms>{"min_terms", "Live-term floor below which truncation is suppressed entirely."}};
    static constexpr const char* name = "FrequencyTruncationPolicy";
    // No argument is required, so a bare constructor call leaves every limit absent.
    static constexpr std::size_t required = 0;
    // A setter's value converts before the policy is borrowed, so that
    // conversion code may read the policy.
    static constexpr bool convert_before_borrow = true;
};

}  // namespace

TruncatorList extract_surrogate_truncation(PyObject* truncation) {
    // Null and None both mean no truncation: the empty list.
    if (!truncation || truncation == Py_None) return {};
    if (is_instance(truncation, ClassId::FrequencyTruncationPolicy)) {
        auto* inst = as_instance<vantor::FrequencyTruncationPolicy>(truncation);
        // The borrow is held across the decompose call, which reads inst->value.
        SharedBorrow b(inst->borrow);
        return decompose_frequency_policy(inst->value);
    }
    // Any other object goes to the generic parser, whose result, Native entries included, passes
    // through unfiltered.
    return parse_truncation(truncation);
}

TruncatorList checked_surrogate_truncation(PyObject* truncation) {
    TruncatorList list = extract_surrogate_truncation(truncation);
    // The Native check runs on the finished list, so the refusal applies whichever route produced
    // it.
    if (has_native_entry(list)) throw ValueError(kNumericalOnlyTruncatorMessage);
    return list;
}

ClassDef define_frequency_truncation_policy() {
    ClassDef def = define_field_class<FrequencyTruncationPolicyClass>(
        "FrequencyTruncationPolicy(max_frequency=None, weight_cutoff=None, min_terms=None)\n--\n\n");
    // Adds a repr slot to the generated definition.
    def.slots.push_back(slot<Py_tp_repr>(&field_class_repr<FrequencyTruncationPolicyClass>));
    return def;
}

}  // namespace vantor::py
