// The truncation classes: TruncationPolicy and the single-field truncators,
// all served by the descriptor-driven field-class implementation, and the
// conversions of the truncator union.
#include "core/policy/truncators_py.hpp"

#include "py/class_defs.hpp"
#include "py/binding.hpp"
#include "py/fields.hpp"

namespace vantor::py {
namespace {

// Each descriptor gives the Python class name, the wrapped value type and the exposed fields, each
// bound to a member pointer. It also gives the number of required leading constructor arguments,
// zero here, so every field may be omitted.
struct TermBudgetClass {
    using Value = vantor::TermBudget;
    static constexpr const char* name = "TermBudget";
    static constexpr std::size_t required = 0;
    static constexpr auto fields = std::tuple{Field<&Value::min_terms>{"min_terms"}};
};
struct SimplifyClass {
    using Value = vantor::Simplify;
    static constexpr const char* name = "Simplify";
    static constexpr std::size_t required = 0;
    static constexpr auto fields = std::tuple{Field<&Value::enabled>{"enabled"}};
};
struct FrequencyTruncatorClass {
    using Value = vantor::FrequencyTruncator;
    static constexpr const char* name = "FrequencyTruncator";
    static constexpr std::size_t required = 0;
    static constexpr auto fields = std::tuple{Field<&Value::frequency>{"frequency"}};
};
struct WeightTruncatorClass {
    using Value = vantor::WeightTruncator;
    static constexpr const char* name = "WeightTruncator";
    static constexpr std::size_t required = 0;
    static constexpr auto fields = std::tuple{Field<&Value::weight>{"weight"}};
};
struct CoefficientTruncatorClass {
    using Value = vantor::CoefficientTruncator;
    static constexpr const char* name = "CoefficientTruncator";
    static constexpr std::size_t required = 0;
    static constexpr auto fields = std::tuple{Field<&Value::coefficient>{"coefficient"}};
};
// The three fields are listed in the same order as the constructor signature in the class
// docstring: weight_cutoff, coeff_cutoff, min_terms.
struct TruncationPolicyClass {
    using Value = vantor::TruncationPolicy;
    static constexpr const char* name = "TruncationPolicy";
    static constexpr std::size_t required = 0;
    static constexpr auto fields =
        std::tuple{Field<&Value::weight_cutoff>{"weight_cutoff"}, Field<&Value::coeff_cutoff>{"coeff_cutoff"},
                   Field<&Value::min_terms>{"min_terms"}};
};

// Builds the field class from descriptor D and adds a repr slot generated from that same
// descriptor; TruncationPolicy is built without this and gets a method table instead.
template <class D>
ClassDef define_with_repr(const char* doc) {
    ClassDef def = define_field_class<D>(doc);
    def.slots.push_back(slot<Py_tp_repr>(&field_class_repr<D>));
    return def;
}

// Parses weight and abs_coeff, then holds a shared borrow on the instance while it converts them
// (weight to a 32-bit unsigned, abs_coeff to a double). It asks the policy value and returns the
// answer as a new bool.
PyObject* should_truncate(const Call& call) {
    const auto [weight_arg, abs_coeff_arg] = call.parse({{"weight"}, {"abs_coeff"}});
    auto* inst = as_instance<vantor::TruncationPolicy>(call.self);
    SharedBorrow b(inst->borrow);
    const std::uint32_t weight = arg("weight", weight_arg, to_u32);
    const double abs_coeff = arg("abs_coeff", abs_coeff_arg, to_f64);
    return new_bool(inst->value.should_truncate(weight, abs_coeff)).release();
}

// The empty entry at the end is the sentinel CPython needs to find the end of a method table.
PyMethodDef kPolicyMethods[] = {
    method<"TruncationPolicy.should_truncate", should_truncate>(
        "should_truncate($self, weight, abs_coeff)\n--\n\nReturn True if a term with *weight* and "
        "|coefficient| *abs_coeff* should be discarded."),
    {}};

// Copies the value of an instance of class id (or a subclass) under a shared
// borrow; nullopt when o is not one or its borrow cannot be taken.
template <class Value>
std::optional<Value> try_copy(PyObject* o, ClassId id) {
    // A failed borrow surfaces as ErrorAlreadySet; clearing the Python error leaves callers with a
    // plain nullopt and no pending exception.
    if (!is_instance(o, id)) return std::nullopt;
    auto* inst = as_instance<Value>(o);
    try {
        SharedBorrow b(inst->borrow);
        return inst->value;
    } catch (const ErrorAlreadySet&) {
        PyErr_Clear();
        return std::nullopt;
    }
}

// Declared without a body and specialized for each Truncator alternative, so an alternative
// lacking a specialization fails at build time.
template <class Value>
constexpr ClassId class_of();
template <> constexpr ClassId class_of<vantor::FrequencyTruncator>() { return ClassId::FrequencyTruncator; }
template <> constexpr ClassId class_of<vantor::CoefficientTruncator>() { return ClassId::CoefficientTruncator; }
template <> constexpr ClassId class_of<vantor::WeightTruncator>() { return ClassId::WeightTruncator; }
template <> constexpr ClassId class_of<vantor::TermBudget>() { return ClassId::TermBudget; }
template <> constexpr ClassId class_of<vantor::Simplify>() { return ClassId::Simplify; }
template <> constexpr ClassId class_of<vantor::NativeTruncator>() { return ClassId::NativeTruncator; }

template <std::size_t I = 0>
std::optional<Truncator> extract_in_order(PyObject* o) {
    if constexpr (I == std::variant_size_v<Truncator>) {
        return std::nullopt;
    } else {
        using Value = std::variant_alternative_t<I, Truncator>;
        if (auto v = try_copy<Value>(o, class_of<Value>())) return Truncator(std::move(*v));
        return extract_in_order<I + 1>(o);
    }
}

constexpr const char* kParseError =
    "truncation must be a truncator (FrequencyTruncator/CoefficientTruncator/WeightTruncator/TermBudget/"
    "Simplify/NativeTruncator), a list of truncators, a TruncationPolicy, or None";

// Step 3 of the parse: the object as a sequence of truncators.
std::optional<TruncatorList> parse_sequence(PyObject* o) {
    // A str is itself a sequence of strings, so it is refused before any iteration starts.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::nullopt;
    TruncatorList out;
    out.reserve(length_hint(o));
    // The iterator comes back as a new reference that Ref takes over; it is null when the object
    // cannot be iterated, and that error is cleared below.
    Ref it = Ref::steal(noting_thread_end([o] { return PyObject_GetIter(o); }));
    if (!it) {
        PyErr_Clear();
        return std::nullopt;
    }
    // An item the sequence made for the iteration ends with its reference,
    // released in this frame (its finalizer may end the thread, noted).
    while (Ref item = Ref::steal(noting_thread_end([&] { return PyIter_Next(it.get()); }))) {
        // A single item that is no truncator rejects the whole object as a sequence, and
        // parse_truncation then tries the single-truncator form.
        auto entry = extract_truncator(item.get());
        item.reset();
        if (!entry) return std::nullopt;
        out.push_back(std::move(*entry));
    }
    // PyIter_Next returns null both at the end and on error, so a set error is what marks a failed
    // iteration; it is cleared so the caller can try the other forms.
    it.reset();
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return out;
}

}  // namespace

// Starts the variant walk at the first alternative.
std::optional<Truncator> extract_truncator(PyObject* o) { return extract_in_order(o); }

std::optional<TruncationPolicy> check_truncation_policy(PyObject* o) {
    if (!is_instance(o, ClassId::TruncationPolicy)) return std::nullopt;
    auto* inst = as_instance<vantor::TruncationPolicy>(o);
    SharedBorrow b(inst->borrow);
    return inst->value;
}

TruncatorList parse_truncation(PyObject* truncation) {
    // A null pointer and None both mean no truncation at all.
    if (!truncation || truncation == Py_None) return {};
    // The order of checks matters. A policy is tried before a sequence and a sequence before a
    // single truncator, so a policy that is also iterable is read as a policy.
    if (auto policy = check_truncation_policy(truncation)) return decompose_policy(*policy);
    if (auto list = parse_sequence(truncation)) return std::move(*list);
    if (auto entry = extract_truncator(truncation)) return TruncatorList{std::move(*entry)};
    // Every object that matched none of the accepted forms ends here with a TypeError listing
    // them.
    raise(PyExc_TypeError, kParseError);
}

// Visits the held alternative and creates a new instance of its matching class from a copy of the
// value.
Ref truncator_to_py(const Truncator& entry) {
    return std::visit(
        [](const auto& v) {
            using Value = std::decay_t<decltype(v)>;
            return new_instance(class_of<Value>(), Value(v));
        },
        entry);
}

// Unlike the single-field truncator classes, TruncationPolicy gets the should_truncate method and
// no repr slot.
ClassDef define_truncation_policy() {
    ClassDef def = define_field_class<TruncationPolicyClass>(
        "TruncationPolicy(weight_cutoff=None, coeff_cutoff=0.0, min_terms=None)\n--\n\n"
        "Controls when and how terms are discarded during propagation.\n\n"
        "Arguments:\n"
        "    weight_cutoff: Discard terms with Pauli weight strictly greater than this value.\n"
        "        None disables weight-based truncation.\n"
        "    coeff_cutoff: Discard terms with |coefficient| strictly less than this value.\n"
        "    min_terms: Live-term floor below which truncation is suppressed.");
    def.slots.push_back(slot<Py_tp_methods>(kPolicyMethods));
    return def;
}

ClassDef define_term_budget() {
    return define_with_repr<TermBudgetClass>(
        "TermBudget(min_terms=None)\n--\n\nTerm-count floor, below which truncation is suppressed.");
}

ClassDef define_simplify() { return define_with_repr<SimplifyClass>("Simplify(enabled=True)\n--\n\n"); }

ClassDef define_frequency_truncator() {
    return define_with_repr<FrequencyTruncatorClass>("FrequencyTruncator(frequency=None)\n--\n\n");
}

ClassDef define_weight_truncator() {
    return define_with_repr<WeightTruncatorClass>(
        "WeightTruncator(weight=None)\n--\n\n"
        "Drop whole Pauli/Majorana terms whose operator weight exceeds `weight`.\n"
        "Applies to both propagators.\n\n"
        "A term with weight `w` is exponentially unlikely in `w` to\n"
        "contribute to the final state, which is why this is a useful\n"
        "truncation criterion for larger circuits!\n");
}

ClassDef define_coefficient_truncator() {
    return define_with_repr<CoefficientTruncatorClass>("CoefficientTruncator(coefficient=None)\n--\n\n");
}

}  // namespace vantor::py
