// UniformNoiseModel, GateNoiseModel and the resolution of noise objects.
#include "core/policy/noise_py.hpp"

#include "py/class_defs.hpp"
#include "py/binding.hpp"
#include "py/fields.hpp"
#include "py/gil.hpp"

namespace vantor::py {
namespace {

// Describes UniformNoiseModel to define_field_class: its value type, its class name, a single
// field bound to damping, and required = 1.
struct UniformNoiseModelClass {
    using Value = vantor::UniformNoiseModel;
    static constexpr const char* name = "UniformNoiseModel";
    static constexpr std::size_t required = 1;
    static constexpr auto fields = std::tuple{Field<&Value::damping>{"damping"}};
};

// Returns exp(-gamma·w); for example, gamma 0.1 and w 3 give exp(-0.3) ≈ 0.741. active_modes is
// converted only so that a value that is not an integer raises.
PyObject* uniform_damping_factor(const Call& call) {
    const auto [term_weight, active_modes] = call.parse({{"term_weight"}, {"active_modes"}});
    auto* inst = as_instance<vantor::UniformNoiseModel>(call.self);
    SharedBorrow b(inst->borrow);
    const std::uint32_t w = arg("term_weight", term_weight, to_u32);
    arg("active_modes", active_modes, to_u32);  // converted, then unused
    return new_float(vantor::uniform_damping_factor(inst->value.damping, w)).release();
}

// Calls term_sum.apply_damping(plain, 0) with a new UniformNoiseModel that copies this model's
// damping rate. The method's return value is dropped.
PyObject* uniform_apply_noise(const Call& call) {
    const auto [term_sum] = call.parse({{"term_sum"}});
    auto* inst = as_instance<vantor::UniformNoiseModel>(call.self);
    SharedBorrow b(inst->borrow);  // held until apply_damping returns
    // The term sum always receives a plain UniformNoiseModel, whatever the receiver's class.
    Ref plain = new_instance(ClassId::UniformNoiseModel, vantor::UniformNoiseModel{.damping = inst->value.damping});
    Ref zero = new_int(0);
    Ref name = new_str("apply_damping");
    // term_sum is placed first as the receiver of the method call.
    PyObject* call_args[] = {term_sum, plain.get(), zero.get()};
    Ref result = checked(
        PyObject_VectorcallMethod(name.get(), call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    Py_RETURN_NONE;
}

PyMethodDef kUniformMethods[] = {
    method<"UniformNoiseModel.damping_factor", uniform_damping_factor>(
        "damping_factor($self, term_weight, active_modes)\n--\n\n"
        "Return \\(\\exp(-\\gamma w)\\): the multiplicative factor applied to a term's coefficient.\n\n"
        "Arguments:\n"
        "    term_weight: Pauli weight of the term.\n"
        "    active_modes: Unused for uniform noise; present for API compatibility."),
    method<"UniformNoiseModel.apply_noise", uniform_apply_noise>(
        "apply_noise($self, term_sum)\n--\n\n"
        "Apply uniform damping to all terms in *term_sum* in-place.\n\n"
        "Arguments:\n"
        "    term_sum: A MajoranaTermSum or PauliTermSum to damp in-place."),
    {}};

// GateNoiseModel carries no data.
struct GateNoiseValue {};

// Accepts and ignores any arguments, matching the *_args, **_kwargs signature in the class doc.
PyObject* gate_noise_new(PyTypeObject* type, PyObject*, PyObject*) {
    return guard([&] { return alloc_instance(type, GateNoiseValue{}); });
}

// Both arguments are converted first, so a badly typed call fails on conversion. A well-typed call
// gets "GateNoiseModel.damping_factor must be overridden by a subclass".
PyObject* gate_damping_factor(const Call& call) {
    const auto [term_weight, active_modes] = call.parse({{"_term_weight"}, {"_active_modes"}});
    auto* inst = as_instance<GateNoiseValue>(call.self);
    SharedBorrow b(inst->borrow);
    arg("_term_weight", term_weight, to_u32);
    arg("_active_modes", active_modes, to_u32);
    raise(PyExc_NotImplementedError, std::string(call.name) + " must be overridden by a subclass");
}

PyMethodDef kGateMethods[] = {
    method<"GateNoiseModel.damping_factor", gate_damping_factor>(
        "damping_factor($self, _term_weight, _active_modes)\n--\n\n"),
    {}};

// Exact floats are taken as they are; anything else through float().
double float_result(PyObject* r) {
    // PyFloat_AsDouble also returns -1.0 on failure, so only -1.0 together with a pending error
    // counts as a failure.
    if (PyFloat_CheckExact(r)) return PyFloat_AS_DOUBLE(r);
    const double v = PyFloat_AsDouble(r);
    if (v == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return v;
}

// The per-term callback of a Python noise object: holds its own reference to
// the object for as long as the run's resolved noise lives.  The resolved
// noise lives in the entry point's frame and ends there with the lock held,
// the propagator holding the object too (its borrow keeps set_noise out); in
// the forced unwind of interpreter exit the object is left to the exiting
// process (Ref).
class PythonTermNoise final : public TermNoiseCallback {
public:
    // Takes over the passed reference. The object then stays alive as long as this callback does.
    explicit PythonTermNoise(Ref noise) : noise_(std::move(noise)) {}
    // The lock is held for the whole pass and released when gil leaves scope, including when pass
    // throws.
    void run_locked(const std::function<void()>& pass) override {
        GilAcquire gil;
        pass();
    }
    // Calls noise.damping_factor_term(basis_kind, words_as_list_of_ints, n_units, weight) and
    // converts the result with float_result.
    double factor(std::uint32_t basis_kind, std::span<const std::uint64_t> words, std::uint64_t n_units,
                  std::uint32_t weight) override {
        try {
            Ref name = new_str("damping_factor_term");
            Ref kind = new_int(basis_kind);
            Ref list = checked(PyList_New(static_cast<Py_ssize_t>(words.size())));
            for (std::size_t k = 0; k < words.size(); ++k)
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), new_int(words[k]).release());
            Ref units = new_int(n_units);
            Ref w = new_int(weight);
            PyObject* call_args[] = {noise_.get(), kind.get(), list.get(), units.get(), w.get()};
            return callback_result(
                [&] {
                    PyObject* r = PyObject_VectorcallMethod(name.get(), call_args,
                                                            5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
                    // Makes sure an exception is always set when the call returns null, so the
                    // error fetched below is never empty.
                    if (!r && !PyErr_Occurred())
                        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
                    return r;
                },
                float_result);
        } catch (const ErrorAlreadySet&) {
            // Carried as a C++ error out of the run, restored on the calling thread.
            throw PythonError::fetch();
        }
    }

private:
    Ref noise_;
};

// Calls noise.damping_factor(w, 0) for w = 0 to n_units; n_units = 2 makes three calls. An
// exception from any call leaves the loop and discards the partial table.
WeightTable python_weight_table(PyObject* noise, std::uint64_t n_units) {
    WeightTable table;
    table.factors.reserve(n_units + 1);
    Ref name = new_str("damping_factor");
    Ref zero = new_int(0);
    for (std::uint64_t w = 0; w <= n_units; ++w) {
        Ref weight = new_int(w);
        PyObject* call_args[] = {noise, weight.get(), zero.get()};
        table.factors.push_back(callback_result(
            [&] {
                return PyObject_VectorcallMethod(name.get(), call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
            },
            float_result));
    }
    return table;
}

}  // namespace

// Lets a caller both test the class and read the damping in one step, holding a shared borrow for
// the read.
std::optional<double> check_uniform_noise_model(PyObject* o) {
    if (!is_instance(o, ClassId::UniformNoiseModel)) return std::nullopt;
    auto* inst = as_instance<vantor::UniformNoiseModel>(o);
    SharedBorrow b(inst->borrow);
    return inst->value.damping;
}

// The checks run in a fixed order: uniform model, then native model, then the damping_factor_term
// probe, and finally the per-weight table built from damping_factor.
std::optional<ResolvedNoise> resolve_noise(PyObject* noise, std::uint64_t n_units, std::uint32_t basis_kind) {
    if (!noise || noise == Py_None) return std::nullopt;
    if (auto damping = check_uniform_noise_model(noise)) return uniform_weight_table(*damping, n_units);
    if (is_instance(noise, ClassId::NativeNoiseModel)) {
        auto* inst = as_instance<vantor::NativeNoiseModel>(noise);
        SharedBorrow b(inst->borrow);
        auto ops = std::make_shared<const NativeNoiseOps>(inst->value.plugin);
        // The key bit is tested before the layer bit. So depends 3 resolves to per-term, depends 2
        // to per-layer, and 0 to a table built once here.
        if (ops->depends() & kPluginDependsKey) return NativePerTerm{std::move(ops)};
        if (ops->depends() & kPluginDependsLayer) return NativePerLayer{std::move(ops)};
        return native_weight_table(*ops, basis_kind, n_units, 0, 0);
    }
    // Only whether the attribute exists matters; its value is dropped at once. An attribute that
    // is present but not callable still selects the per-term path.
    Ref attr = Ref::steal(noting_thread_end([noise] { return PyObject_GetAttrString(noise, "damping_factor_term"); }));
    if (attr) {
        attr.reset();
        // Ref::borrow takes the callback's own reference to the noise object.
        return PythonPerTerm{std::make_shared<PythonTermNoise>(Ref::borrow(noise))};
    }
    // Only AttributeError means the attribute is absent. Any other lookup error stays set and is
    // rethrown.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
    PyErr_Clear();
    return python_weight_table(noise, n_units);
}

ClassDef define_uniform_noise_model() {
    ClassDef def = define_field_class<UniformNoiseModelClass>(
        "UniformNoiseModel(damping)\n--\n\n"
        "Exponential damping noise: each term of weight w is scaled by \\(\\exp(-\\gamma w)\\), where "
        "\\(w\\) is the term's Pauli weight.\n\n"
        "Arguments:\n"
        "    damping: Damping rate \\(\\gamma\\).");
    // Adds the methods table to the class that define_field_class built.
    def.slots.push_back(slot<Py_tp_methods>(kUniformMethods));
    return def;
}

ClassDef define_gate_noise_model() {
    return instance_class<GateNoiseValue>(
        "GateNoiseModel(*_args, **_kwargs)\n--\n\n"
        "Base class for a custom Python noise model. Subclass it and define\n"
        "`damping_factor` or `damping_factor_term` directly on the subclass.",
        {slot<Py_tp_new>(&gate_noise_new), slot<Py_tp_methods>(kGateMethods)});
}

}  // namespace vantor::py
