// PauliPropagator: the numerical back-propagation of Pauli observables, its
// width dispatch (circuit reading, policy resolution, progress bar, the run
// on the propagator's pool with the interpreter lock released) and the
// bodies of propagate and expectation_value.
#include "core/run/gate_reading_py.hpp"
#include "core/run/logger.hpp"
#include "core/run/progress_py.hpp"
#include "core/run/propagator_config_py.hpp"
#include "core/run/propagation_result_py.hpp"
#include "core/policy/noise_py.hpp"
#include "core/policy/truncators_py.hpp"
#include "core/storage/term_file.hpp"
#include "ext/class_defs.hpp"
#include "ext/py/args.hpp"
#include "ext/py/bitset_convert.hpp"
#include "ext/py/gil.hpp"
#include "pauli/propagator.hpp"
#include "pauli/term_sum_py.hpp"

#include <exception>
#include <memory>
#include <string>

namespace vantor::py {
namespace {

/// The most qubits a run takes.
constexpr std::uint64_t kMaxDispatchQubits = 2048;

using Traits = OperatorTraits<PauliAlgebra>;

/// ValueError for an operator acting on a qubit the observable does not have:
/// its bits could not be told apart from the observable's qubits in a key
/// and would be lost at export.
void refuse_outside(const PauliString& p, std::uint64_t n, const char* what) {
    if (const auto q = Traits::unit_outside(p, n))
        throw ValueError(std::string("vantor: ") + what + " acts on qubit " + std::to_string(*q) +
                         ", outside the observable's " + std::to_string(n) + " qubits");
}

/// The run's flags as the two method bodies set them.
struct RunFlags {
    bool record_n_terms = false;
    bool export_terms = false;
    bool record_gates = false;
};

/// The width dispatch: none when n exceeds the qubit limit (nothing read);
/// otherwise the run's output.  Every Python or engine error is thrown, after
/// the bar (if one was opened) has been closed.
template <class C>
std::optional<PauliRunOutput<C>> dispatch_pauli_engine(const TermMap<PauliString>& terms, PyObject* circuit,
                                                       const std::optional<Bitset>& initial_state, std::uint64_t n,
                                                       const TruncationSettings& settings,
                                                       const PropagatorConfig& config, RunFlags flags) {
    if (n > kMaxDispatchQubits) return std::nullopt;
    for (const auto& term : terms) refuse_outside(term.first, n, "observable term");
    const GateLayers<PauliString> layers = read_gates<PauliString>(circuit, [&](PyObject* generator) {
        PauliString g = extract_pauli_string(generator);
        refuse_outside(g, n, "gate generator");
        return g;
    });
    const ResolvedTruncation truncation = resolve_truncation(settings);
    WorkerPool& pool = *config.pool;
    const std::optional<ResolvedNoise> noise = resolve_noise(config.noise.get(), n, PauliAlgebra::kBasisKind);
    const std::unique_ptr<ProgressBar> bar =
        progress_start(config.progress_bar, gate_count(layers), config.progress_every);

    std::optional<std::span<const std::uint64_t>> state;
    if (initial_state) state = initial_state->words();
    const RunArguments<PauliString> args{terms,  layers,
                                         n,      std::max<std::uint64_t>(pool.thread_count(), 1),
                                         truncation, noise,
                                         flags.record_n_terms, state,
                                         flags.export_terms, flags.record_gates,
                                         bar.get()};

    std::optional<PauliRunOutput<C>> out;
    std::exception_ptr failure;
    {
        GilRelease unlocked;
        try {
            pool.execute([&] { out.emplace(run_pauli_engine<C>(args, pool)); });
        } catch (...) {
            failure = std::current_exception();
        }
    }
    progress_finish(bar.get());
    if (failure) std::rethrow_exception(failure);
    return out;
}

[[noreturn]] void raise_qubit_limit(std::uint64_t n) {
    throw ValueError("vantor: " + std::to_string(n) + " qubits exceeds the engine's maximum of " +
                     std::to_string(kMaxDispatchQubits));
}

/// What a run body takes from its observable: its qubit count, dtype and terms.
struct Observable {
    Shared<PauliTermSumValue> access;
    std::uint64_t n = 0;
    Dtype dtype = Dtype::float64;
    TermMap<PauliString> terms;
};

Observable read_observable(PyObject* o) {
    Shared<PauliTermSumValue> access = arg("observable", o, borrow_pauli_term_sum);
    const std::uint64_t n = access->term_store.visit([](const auto& s) { return s.n_units; });
    const Dtype dtype = access->dtype();
    return Observable{std::move(access), n, dtype, {}};
}

TermMap<PauliString> copy_terms(const Observable& o) {
    return o.access->term_store.visit([](const auto& s) { return to_map(s, pauli_string_from_planes); });
}

std::optional<std::string> read_filename(PyObject* o) {
    if (!o || o == Py_None) return std::nullopt;
    return arg("filename", o, to_path);
}

PropagatorConfig& config_of(PyObject* self) {
    return cast<PropagatorConfig>(self, ClassId::PauliPropagator)->value;
}
BorrowFlag& flag_of(PyObject* self) { return cast<PropagatorConfig>(self, ClassId::PauliPropagator)->borrow; }

/// The store of a run's exported terms for n qubits, of the run's precision.
template <class C>
TermStore<C> exported_store(PauliRunOutput<C>& out, std::uint64_t n) {
    check_invariant(out.terms.has_value(), "a run asked to export returned no terms");
    return term_sum_from_terms<PauliString, C>(std::move(*out.terms), n);
}

template <class C>
Ref propagate_body(const PropagatorConfig& config, const Observable& obs, PyObject* circuit,
                   const std::optional<std::string>& filename, const TruncationSettings& settings) {
    std::optional<PauliRunOutput<C>> out;
    {
        const TermMap<PauliString> terms = copy_terms(obs);
        out = dispatch_pauli_engine<C>(terms, circuit, std::nullopt, obs.n, settings, config,
                                       RunFlags{false, true, config.logger.has_value()});
    }
    if (!out) {
        // The log still records the (empty) run before the limit is reported.
        write_run_events(config.logger, settings, {}, EnginePhaseStats{});
        raise_qubit_limit(obs.n);
    }
    // The result is complete before the log is written, and the log before the file.
    PauliTermSumValue result = build_term_lookup<PauliString>(DtypedStore{exported_store(*out, obs.n)});
    write_run_events(config.logger, settings, out->gate_log, out->phases);
    if (filename) write_term_file(*filename, result.term_store, KeyAlgebra::pauli);
    return new_pauli_term_sum_object(std::move(result));
}

template <class C>
Ref expectation_body(const PropagatorConfig& config, const Observable& obs, PyObject* circuit,
                     const Bitset& state, const std::optional<std::string>& filename,
                     const TruncationSettings& settings) {
    std::optional<PauliRunOutput<C>> out;
    {
        const TermMap<PauliString> terms = copy_terms(obs);
        out = dispatch_pauli_engine<C>(terms, circuit, state, obs.n, settings, config,
                                       RunFlags{true, filename.has_value(), config.logger.has_value()});
    }
    if (!out) raise_qubit_limit(obs.n);
    std::optional<TermStore<C>> saved;
    if (filename) saved = exported_store(*out, obs.n);
    write_run_events(config.logger, settings, out->gate_log, out->phases);
    if (saved) write_term_file(*filename, *saved, KeyAlgebra::pauli);
    return make_propagation_result(
        PropagationResult{std::move(out->n_terms), out->expectation_value, out->sparse_key_bytes,
                          out->terms_below_cutoff});
}

TruncatorList checked_truncators(PyObject* truncation) {
    TruncatorList list = parse_truncation(truncation);
    if (has_surrogate_only_entry(list)) throw ValueError(kSurrogateOnlyTruncatorsMessage);
    return list;
}

// ---- the Python members ----

PyObject* propagator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const Param params[] = {opt("noise"),       opt("truncation"),   opt("n_threads"),
                                       opt("logger"),      opt("pin_threads"),  opt("progress_bar"),
                                       opt("progress_every")};
        auto a = parse_new("PauliPropagator.__new__", params, args, kwargs);
        Ref noise = a.has(0) && a[0] != Py_None ? Ref::borrow(a[0]) : Ref();
        std::optional<std::uint64_t> n_threads;
        if (a.has(2) && a[2] != Py_None) n_threads = arg("n_threads", a[2], to_u64);
        PyObject* logger = a.has(3) ? a[3] : nullptr;
        if (a.has(4)) arg("pin_threads", a[4], to_bool);  // accepted, no effect
        const bool progress_bar = a.has(5) ? arg("progress_bar", a[5], to_bool) : false;
        const std::uint64_t progress_every = a.has(6) ? arg("progress_every", a[6], to_u64) : 1;
        TruncatorList truncators = checked_truncators(a.has(1) ? a[1] : nullptr);
        PropagatorConfig config = build_propagator_config(std::move(noise), std::move(truncators), n_threads, logger,
                                                          progress_bar, progress_every);
        return alloc_instance(type, std::move(config));
    });
}

PyObject* propagate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static const Param params[] = {{"observable"}, {"circuit"}, opt("filename")};
        auto a = parse("PauliPropagator.propagate", params, args, nargs, kwnames);
        ExclusiveBorrow writer(flag_of(self));
        const PropagatorConfig& config = config_of(self);
        const Observable obs = read_observable(a[0]);
        const std::optional<std::string> filename = read_filename(a[2]);
        const TruncationSettings settings = fold_truncators(config.truncators);
        Ref out = obs.dtype == Dtype::float32 ? propagate_body<float>(config, obs, a[1], filename, settings)
                                              : propagate_body<double>(config, obs, a[1], filename, settings);
        return out.release();
    });
}

PyObject* expectation_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static const Param params[] = {{"observable"}, {"circuit"}, opt("initial_state"), opt("filename")};
        auto a = parse("PauliPropagator.expectation_value", params, args, nargs, kwnames);
        ExclusiveBorrow writer(flag_of(self));
        const PropagatorConfig& config = config_of(self);
        const Observable obs = read_observable(a[0]);
        const std::optional<std::string> filename = read_filename(a[3]);
        const Bitset state = a.has(2) && a[2] != Py_None ? arg("initial_state", a[2], bitset_from_pyint) : Bitset();
        const TruncationSettings settings = fold_truncators(config.truncators);
        Ref out = obs.dtype == Dtype::float32
                      ? expectation_body<float>(config, obs, a[1], state, filename, settings)
                      : expectation_body<double>(config, obs, a[1], state, filename, settings);
        return out.release();
    });
}

PyObject* set_noise(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static const Param params[] = {opt("noise")};
        auto a = parse("PauliPropagator.set_noise", params, args, nargs, kwnames);
        ExclusiveBorrow writer(flag_of(self));
        Ref old = std::move(config_of(self).noise);  // released after the new one is in place
        config_of(self).noise = a.has(0) && a[0] != Py_None ? Ref::borrow(a[0]) : Ref();
        Py_RETURN_NONE;
    });
}

PyObject* set_truncation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static const Param params[] = {opt("truncation")};
        auto a = parse("PauliPropagator.set_truncation", params, args, nargs, kwnames);
        ExclusiveBorrow writer(flag_of(self));
        TruncatorList list = checked_truncators(a.has(0) ? a[0] : nullptr);
        config_of(self).truncators = std::move(list);
        Py_RETURN_NONE;
    });
}

PyObject* get_noise(PyObject* self, void*) {
    return guard([&] {
        SharedBorrow reader(flag_of(self));
        const Ref& noise = config_of(self).noise;
        return Py_NewRef(noise ? noise.get() : Py_None);
    });
}

PyObject* get_truncators(PyObject* self, void*) {
    return guard([&] {
        SharedBorrow reader(flag_of(self));
        const TruncatorList& list = config_of(self).truncators;
        Ref out = checked(PyList_New(static_cast<Py_ssize_t>(list.size())));
        for (std::size_t i = 0; i < list.size(); ++i)
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), truncator_to_py(list[i]).release());
        return out.release();
    });
}

template <auto F>
constexpr PyMethodDef method(const char* name, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F)), METH_FASTCALL | METH_KEYWORDS,
            doc};
}

PyMethodDef kMethods[] = {
    method<propagate>("propagate",
                      "propagate($self, observable, circuit, filename=None)\n--\n\n"
                      "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n\n"
                      "Arguments:\n"
                      "    observable: The Pauli observable to back-propagate.\n"
                      "    circuit: A PauliCircuit whose rotations are applied in reverse.\n"
                      "    filename: If given, save the final terms to a gzip-compressed binary file at this path."),
    method<expectation_value>(
        "expectation_value",
        "expectation_value($self, observable, circuit, initial_state=None, filename=None)\n--\n\n"
        "Compute the expectation value of *observable* in the state prepared by *circuit*.\n\n"
        "Arguments:\n"
        "    observable: The Pauli observable.\n"
        "    circuit: A PauliCircuit applied to the reference state.\n"
        "    initial_state: Computational basis reference state as a bitstring integer.\n"
        "    filename: If given, save the final terms to a gzip-compressed binary file at this path."),
    method<set_noise>("set_noise",
                      "set_noise($self, noise=None)\n--\n\n"
                      "Set the noise model for this propagator."),
    method<set_truncation>("set_truncation",
                           "set_truncation($self, truncation=None)\n--\n\n"
                           "Replace the truncation pipeline (accepts the same forms as the\n"
                           "constructor's `truncation`)."),
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef kGetset[] = {
    {"noise", &get_noise, nullptr, "The noise model used during propagation, if any.", nullptr},
    {"truncators", &get_truncators, nullptr, "The active truncation pipeline as a list of truncator objects.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

ClassDef define_pauli_propagator() {
    ClassDef def;
    def.doc =
        "PauliPropagator(noise=None, truncation=None, n_threads=None, logger=None, pin_threads=True, "
        "progress_bar=False, progress_every=1)\n--\n\n"
        "Back-propagates Pauli observables through quantum circuits in the Heisenberg picture.\n\n"
        "Arguments:\n"
        "    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"
        "    truncation: A list of truncators (WeightTruncator, CoefficientTruncator, TermBudget), a single such\n"
        "        truncator, a legacy TruncationPolicy (decomposed), or None. The\n"
        "        symbolic-only FrequencyTruncator is rejected.\n"
        "    n_threads: Number of worker threads. Defaults to the system thread count.\n"
        "    logger: Optional Logger for verbose JSON Lines event logging.\n"
        "    pin_threads: Bind each worker to its own CPU.\n"
        "    progress_bar: Draw a tqdm bar over the gate loop.\n"
        "    progress_every: Gates between progress bar ticks. Defaults to 1.";
    def.basicsize = sizeof(Instance<PropagatorConfig>);
    def.slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<PropagatorConfig>)},
        {Py_tp_new, reinterpret_cast<void*>(&propagator_new)},
        {Py_tp_methods, kMethods},
        {Py_tp_getset, kGetset},
    };
    return def;
}

}  // namespace vantor::py
