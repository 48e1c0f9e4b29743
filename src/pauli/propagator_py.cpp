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
#include "ext/py/binding.hpp"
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
    const RunArguments<PauliString> args{.terms = terms,
                                         .layers = layers,
                                         .n_units = n,
                                         .partition_count = std::max<std::uint64_t>(pool.thread_count(), 1),
                                         .truncation = truncation,
                                         .noise = noise,
                                         .record_n_terms = flags.record_n_terms,
                                         .initial_state = state,
                                         .export_terms = flags.export_terms,
                                         .record_gates = flags.record_gates,
                                         .progress = bar.get()};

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
    return Observable{.access = std::move(access), .n = n, .dtype = dtype, .terms = {}};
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
                                       RunFlags{.export_terms = true, .record_gates = config.logger.has_value()});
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
                                       RunFlags{.record_n_terms = true,
                                                .export_terms = filename.has_value(),
                                                .record_gates = config.logger.has_value()});
    }
    if (!out) raise_qubit_limit(obs.n);
    std::optional<TermStore<C>> saved;
    if (filename) saved = exported_store(*out, obs.n);
    write_run_events(config.logger, settings, out->gate_log, out->phases);
    if (saved) write_term_file(*filename, *saved, KeyAlgebra::pauli);
    return make_propagation_result(PropagationResult{.n_terms = std::move(out->n_terms),
                                                     .expectation_value = out->expectation_value,
                                                     .sparse_key_bytes = out->sparse_key_bytes,
                                                     .terms_below_cutoff = out->terms_below_cutoff});
}

TruncatorList checked_truncators(PyObject* truncation) {
    TruncatorList list = parse_truncation(truncation);
    if (has_surrogate_only_entry(list)) throw ValueError(kSurrogateOnlyTruncatorsMessage);
    return list;
}

// ---- the Python members ----

PyObject* propagator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto [noise, truncation, n_threads_arg, logger, pin_threads, progress_bar_arg, progress_every_arg] =
            parse_new("PauliPropagator.__new__",
                      {opt("noise"), opt("truncation"), opt("n_threads"), opt("logger"), opt("pin_threads"),
                       opt("progress_bar"), opt("progress_every")},
                      args, kwargs);
        Ref noise_ref = given(noise) ? Ref::borrow(noise) : Ref();
        std::optional<std::uint64_t> n_threads;
        if (given(n_threads_arg)) n_threads = arg("n_threads", n_threads_arg, to_u64);
        const bool pin = pin_threads ? arg("pin_threads", pin_threads, to_bool) : true;
        const bool progress_bar = progress_bar_arg ? arg("progress_bar", progress_bar_arg, to_bool) : false;
        const std::uint64_t progress_every =
            progress_every_arg ? arg("progress_every", progress_every_arg, to_u64) : 1;
        TruncatorList truncators = checked_truncators(truncation);
        PropagatorConfig config = build_propagator_config(std::move(noise_ref), std::move(truncators), n_threads,
                                                          logger, progress_bar, progress_every, pin);
        return alloc_instance(type, std::move(config));
    });
}

PyObject* propagate(const Call& call) {
    const auto [observable, circuit, filename_arg] =
        call.parse({{"observable"}, {"circuit"}, opt("filename")});
    ExclusiveBorrow writer(flag_of(call.self));
    const PropagatorConfig& config = config_of(call.self);
    const Observable obs = read_observable(observable);
    const std::optional<std::string> filename = read_filename(filename_arg);
    const TruncationSettings settings = fold_truncators(config.truncators);
    Ref out = obs.dtype == Dtype::float32 ? propagate_body<float>(config, obs, circuit, filename, settings)
                                          : propagate_body<double>(config, obs, circuit, filename, settings);
    return out.release();
}

PyObject* expectation_value(const Call& call) {
    const auto [observable, circuit, initial_state, filename_arg] =
        call.parse({{"observable"}, {"circuit"}, opt("initial_state"), opt("filename")});
    ExclusiveBorrow writer(flag_of(call.self));
    const PropagatorConfig& config = config_of(call.self);
    const Observable obs = read_observable(observable);
    const std::optional<std::string> filename = read_filename(filename_arg);
    const Bitset state = given(initial_state) ? arg("initial_state", initial_state, bitset_from_pyint) : Bitset();
    const TruncationSettings settings = fold_truncators(config.truncators);
    Ref out = obs.dtype == Dtype::float32 ? expectation_body<float>(config, obs, circuit, state, filename, settings)
                                          : expectation_body<double>(config, obs, circuit, state, filename, settings);
    return out.release();
}

PyObject* set_noise(const Call& call) {
    const auto [noise] = call.parse({opt("noise")});
    ExclusiveBorrow writer(flag_of(call.self));
    Ref old = std::move(config_of(call.self).noise);  // released after the new one is in place
    config_of(call.self).noise = given(noise) ? Ref::borrow(noise) : Ref();
    Py_RETURN_NONE;
}

PyObject* set_truncation(const Call& call) {
    const auto [truncation] = call.parse({opt("truncation")});
    ExclusiveBorrow writer(flag_of(call.self));
    TruncatorList list = checked_truncators(truncation);
    config_of(call.self).truncators = std::move(list);
    Py_RETURN_NONE;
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

// The propagator owns its noise object, which may refer back to it: the
// collector sees that reference (and the heap type) and can break the cycle.
// Neither takes a borrow: the collector may run while a method holds one.
int propagator_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_instance<PropagatorConfig>(self)->value.noise.get());
    return 0;
}

int propagator_clear(PyObject* self) {
    Ref dropped = std::move(as_instance<PropagatorConfig>(self)->value.noise);
    return 0;
}

PyMethodDef kMethods[] = {
    method<"PauliPropagator.propagate", propagate>(
        "propagate($self, observable, circuit, filename=None)\n--\n\n"
        "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n\n"
        "Arguments:\n"
        "    observable: The Pauli observable to back-propagate.\n"
        "    circuit: A PauliCircuit whose rotations are applied in reverse.\n"
        "    filename: If given, save the final terms to a gzip-compressed binary file at this path."),
    method<"PauliPropagator.expectation_value", expectation_value>(
        "expectation_value($self, observable, circuit, initial_state=None, filename=None)\n--\n\n"
        "Compute the expectation value of *observable* in the state prepared by *circuit*.\n\n"
        "Arguments:\n"
        "    observable: The Pauli observable.\n"
        "    circuit: A PauliCircuit applied to the reference state.\n"
        "    initial_state: Computational basis reference state as a bitstring integer.\n"
        "    filename: If given, save the final terms to a gzip-compressed binary file at this path."),
    method<"PauliPropagator.set_noise", set_noise>(
        "set_noise($self, noise=None)\n--\n\n"
        "Set the noise model for this propagator."),
    method<"PauliPropagator.set_truncation", set_truncation>(
        "set_truncation($self, truncation=None)\n--\n\n"
        "Replace the truncation pipeline (accepts the same forms as the\n"
        "constructor's `truncation`)."),
    {}};

PyGetSetDef kGetset[] = {
    read_only("noise", &get_noise, "The noise model used during propagation, if any."),
    read_only("truncators", &get_truncators, "The active truncation pipeline as a list of truncator objects."),
    {}};

}  // namespace

ClassDef define_pauli_propagator() {
    return instance_class<PropagatorConfig>(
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
        "    progress_every: Gates between progress bar ticks. Defaults to 1.",
        {slot<Py_tp_traverse>(&propagator_traverse), slot<Py_tp_clear>(&propagator_clear),
         slot<Py_tp_new>(&propagator_new), slot<Py_tp_methods>(kMethods), slot<Py_tp_getset>(kGetset)},
        Py_TPFLAGS_HAVE_GC);
}

}  // namespace vantor::py
