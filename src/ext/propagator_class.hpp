#pragma once
// The Python class of a numerical propagator, written once for both algebras:
// the constructor, the configuration getters and setters, garbage-collection
// support, propagate and expectation_value, and the width dispatch behind
// them (circuit reading, policy resolution, progress bar, the run on the
// propagator's pool with the interpreter lock released).  An algebra
// defines its class in its own propagator_py.cpp as
//
//   PropagatorClass<Algebra, "PauliPropagator", classes, docs>::define()
//
// with the run header of the algebra included (OperatorTraits<Algebra> and
// the extern run instances: the run is run_engine<Algebra, C>), classes the
// PropagatorClasses value of the class and docs its PropagatorDocs (a
// namespace-scope constant, usually VANTOR_PROPAGATOR_DOCS).  What it shares
// with the surrogate propagators is in ext/propagator_common.hpp.
#include "core/policy/noise_py.hpp"
#include "core/run/gate_reading_py.hpp"
#include "core/run/logger.hpp"
#include "core/run/propagation_result_py.hpp"
#include "core/storage/term_file.hpp"
#include "py/bitset_convert.hpp"
#include "ext/pool_ranges.hpp"
#include "ext/propagator_common.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vantor::py {

/// The classes a propagator class works with, and the key layout of its term files.
struct PropagatorClasses {
    ClassId propagator;      ///< the class itself
    ClassId observable;      ///< the term sum it propagates and returns
    ClassId generator;       ///< the class of a gate's `generator`
    KeyAlgebra key_algebra;  ///< of the term files it saves
};

/// The docstrings of a propagator class and of its members.
struct PropagatorDocs {
    const char* cls;
    const char *propagate, *expectation_value, *set_noise;  ///< the methods
    const char* noise;                                       ///< the `noise` attribute
};

/// The PropagatorDocs of the propagator of ALGEBRA ("Pauli") observables:
/// TRUNCATION_BREAK separates "A list of truncators" from the list of kinds,
/// CLASS_END ends the class text, STATE names the reference state of
/// `initial_state`, SET_NOISE is the text of set_noise and NOISE that of the
/// `noise` attribute.
#define VANTOR_PROPAGATOR_DOCS(ALGEBRA, TRUNCATION_BREAK, CLASS_END, STATE, SET_NOISE, NOISE)                       \
    ::vantor::py::PropagatorDocs {                                                                                  \
        .cls = ALGEBRA "Propagator(noise=None, truncation=None, n_threads=None, logger=None, pin_threads=True, "     \
                       "progress_bar=False, progress_every=1)\n--\n\n"                                              \
                       "Back-propagates " ALGEBRA " observables through quantum circuits in the Heisenberg picture.\n\n" \
                       "Arguments:\n"                                                                               \
                       "    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"          \
                       "    truncation: A list of truncators" TRUNCATION_BREAK                                      \
                       "(WeightTruncator, CoefficientTruncator, TermBudget), a single such\n"                       \
                       "        truncator, a legacy TruncationPolicy (decomposed), or None. The\n"                  \
                       "        symbolic-only FrequencyTruncator is rejected.\n"                                    \
                       "    n_threads: Number of worker threads. Defaults to the system thread count.\n"            \
                       "    logger: Optional Logger for verbose JSON Lines event logging.\n"                        \
                       "    pin_threads: Bind each worker to its own CPU.\n"                                        \
                       "    progress_bar: Draw a tqdm bar over the gate loop.\n"                                    \
                       "    progress_every: Gates between progress bar ticks. Defaults to 1." CLASS_END,             \
        .propagate = "propagate($self, observable, circuit, filename=None)\n--\n\n"                                 \
                     "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n\n"           \
                     "Arguments:\n"                                                                                 \
                     "    observable: The " ALGEBRA " observable to back-propagate.\n"                              \
                     "    circuit: A " ALGEBRA "Circuit whose rotations are applied in reverse.\n"                  \
                     "    filename: If given, save the final terms to a gzip-compressed binary file at this path.", \
        .expectation_value =                                                                                        \
            "expectation_value($self, observable, circuit, initial_state=None, filename=None)\n--\n\n"              \
            "Compute the expectation value of *observable* in the state prepared by *circuit*.\n\n"                 \
            "Arguments:\n"                                                                                          \
            "    observable: The " ALGEBRA " observable.\n"                                                         \
            "    circuit: A " ALGEBRA "Circuit applied to the reference state.\n"                                   \
            "    initial_state: " STATE " as a bitstring integer.\n"                                                \
            "    filename: If given, save the final terms to a gzip-compressed binary file at this path.",          \
        .set_noise = "set_noise($self, noise=None)\n--\n\n" SET_NOISE, .noise = NOISE                                  \
    }

namespace propagator_detail {

/// The run's flags as the two method bodies set them.
struct RunFlags {
    bool record_n_terms = false;
    bool export_terms = false;
    bool record_gates = false;
};

inline std::optional<std::string> read_filename(PyObject* o) {
    if (!o || o == Py_None) return std::nullopt;
    return arg("filename", o, to_path);
}

inline TruncatorList checked_truncators(PyObject* truncation) {
    TruncatorList list = parse_truncation(truncation);
    if (has_surrogate_only_entry(list)) throw ValueError(kSurrogateOnlyTruncatorsMessage);
    return list;
}

}  // namespace propagator_detail

template <class Algebra, Name ClassName, PropagatorClasses Classes, const PropagatorDocs& Docs>
struct PropagatorClass {
    using Ops = RunOperators<Algebra>;
    using Operator = typename Ops::Operator;
    using SumValue = typename Ops::SumValue;
    using Observable = typename Ops::Observable;
    using Members = PropagatorMembers<PropagatorConfig, Classes.propagator, ClassName,
                                      &propagator_detail::checked_truncators>;
    template <class C>
    using Output = EngineRunOutput<Operator, C>;
    using RunFlags = propagator_detail::RunFlags;

    static ClassDef define() {
        static PyMethodDef methods[] = {
            method<dotted(ClassName, "propagate"), propagate>(Docs.propagate),
            method<dotted(ClassName, "expectation_value"), expectation_value>(Docs.expectation_value),
            method<dotted(ClassName, "set_noise"), set_noise>(Docs.set_noise),
            Members::set_truncation_method(),
            {},
        };
        static PyGetSetDef getset[] = {
            read_only("noise", &get_noise, Docs.noise),
            Members::truncators_attribute(),
            {},
        };
        return instance_class<PropagatorConfig>(
            Docs.cls,
            {slot<Py_tp_traverse>(&tp_traverse), slot<Py_tp_clear>(&instance_clear<PropagatorConfig>),
             slot<Py_tp_new>(&tp_new),
             slot<Py_tp_methods>(methods), slot<Py_tp_getset>(getset)},
            Py_TPFLAGS_HAVE_GC);
    }

private:
    static constexpr auto kNewName = dotted(ClassName, "__new__");

    // ---- the width dispatch ----

    /// The width dispatch for an observable of n qubits or modes: none when
    /// the engine refuses n (nothing read); otherwise the run's output.
    /// Every Python or engine error is thrown, after the bar (if one was
    /// opened) has been closed.
    template <class C>
    static std::optional<Output<C>> dispatch(const TermMap<Operator>& terms, PyObject* circuit,
                                             const std::optional<Bitset>& initial_state, std::uint64_t n,
                                             const TruncationSettings& settings, const PropagatorConfig& config,
                                             RunFlags flags) {
        if (Ops::refusal(n)) return std::nullopt;
        const std::uint64_t units = n / Ops::kIndices.per_unit;
        for (const auto& term : terms) Ops::refuse_outside(term.first, units, n, "observable term");
        const GateLayers<Operator> layers = read_gates<Operator>(circuit, [&](PyObject* generator) {
            return Ops::read_generator(generator, Classes.generator, units, n);
        });
        const ResolvedTruncation truncation = resolve_truncation(settings);
        WorkerPool& pool = *config.pool;
        const std::optional<ResolvedNoise> noise = resolve_noise(config.noise.get(), units, Algebra::kBasisKind);
        const std::unique_ptr<ProgressBar> bar =
            progress_start(config.progress_bar, gate_count(layers), config.progress_every);

        std::optional<std::span<const std::uint64_t>> state;
        if (initial_state) state = initial_state->words();
        const RunArguments<Operator> args{.terms = terms,
                                          .layers = layers,
                                          .n_units = units,
                                          .partition_count = std::max<std::uint64_t>(pool.thread_count(), 1),
                                          .truncation = truncation,
                                          .noise = noise,
                                          .record_n_terms = flags.record_n_terms,
                                          .initial_state = state,
                                          .export_terms = flags.export_terms,
                                          .record_gates = flags.record_gates,
                                          .progress = bar.get(),
                                          .scratch = config.scratch.get()};
        return run_on_pool(pool, bar.get(), [&] { return run_engine<Algebra, C>(args, pool); });
    }

    // ---- the run bodies ----

    /// The value of a run's exported terms for n qubits or modes, of the run's
    /// precision: by the layout rule a store without rows is laid out for n,
    /// one with rows for its operators' unit count.
    template <class C>
    static SumValue exported_value(Output<C>& out, std::uint64_t n, WorkerPool& pool) {
        check_invariant(out.terms.has_value(), "a run asked to export returned no terms");
        TermStore<C> s = std::move(*out.terms);
        const OverwritableVector<std::uint32_t> hash32s = std::move(out.term_hash32s);
        if (takes_new_layout(s, n)) s = TermStore<C>::laid_out(n);
        return index_rows<Operator, C>(std::move(s), OnRepeat::add, pool_ranges(pool), hash32s);
    }

    template <class C>
    static Ref propagate_body(const PropagatorConfig& config, const Observable& obs, PyObject* circuit,
                              const std::optional<std::string>& filename, const TruncationSettings& settings) {
        std::optional<Output<C>> out;
        {
            const TermMap<Operator> terms = obs.terms();
            out = dispatch<C>(terms, circuit, std::nullopt, obs.n, settings, config,
                              RunFlags{.export_terms = true, .record_gates = config.logger.has_value()});
        }
        if (!out) {
            // The log still records the (empty) run before the refusal is reported.
            without_gil([&] { write_run_events(config.logger, settings, {}, EnginePhaseStats{}); });
            Ops::raise_refusal(obs.n);
        }
        // The result is complete before the log is written, and the log before the file.
        SumValue result;
        without_gil([&] {  // indexing, the log and the file touch no Python object
            result = exported_value(*out, obs.n, *config.pool);
            write_run_events(config.logger, settings, out->gate_log, out->phases);
            if (filename) write_term_file(*filename, result.term_store, Classes.key_algebra);
        });
        return new_instance(Classes.observable, std::move(result));
    }

    template <class C>
    static Ref expectation_body(const PropagatorConfig& config, const Observable& obs, PyObject* circuit,
                                const Bitset& state, const std::optional<std::string>& filename,
                                const TruncationSettings& settings) {
        std::optional<Output<C>> out;
        {
            const TermMap<Operator> terms = obs.terms();
            out = dispatch<C>(terms, circuit, state, obs.n, settings, config,
                              RunFlags{.record_n_terms = true,
                                       .export_terms = filename.has_value(),
                                       .record_gates = config.logger.has_value()});
        }
        if (!out) Ops::raise_refusal(obs.n);
        without_gil([&] {  // indexing, the log and the file touch no Python object
            std::optional<SumValue> saved;
            if (filename) saved = exported_value(*out, obs.n, *config.pool);
            write_run_events(config.logger, settings, out->gate_log, out->phases);
            if (saved) write_term_file(*filename, saved->term_store, Classes.key_algebra);
        });
        return make_propagation_result(PropagationResult{.n_terms = std::move(out->n_terms),
                                                         .expectation_value = out->expectation_value,
                                                         .sparse_key_bytes = out->sparse_key_bytes,
                                                         .terms_below_cutoff = out->terms_below_cutoff});
    }

    // ---- the Python members ----

    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return guard([&] {
            const auto [noise, truncation, n_threads, logger, pin_threads, progress_bar, progress_every] =
                parse_new(kNewName.text,
                          {opt("noise"), opt("truncation"), opt("n_threads"), opt("logger"), opt("pin_threads"),
                           opt("progress_bar"), opt("progress_every")},
                          args, kwargs);
            Ref noise_ref = given(noise) ? Ref::borrow(noise) : Ref();
            const RunOptions options = read_run_options(n_threads, pin_threads, progress_bar, progress_every);
            TruncatorList truncators = propagator_detail::checked_truncators(truncation);
            PropagatorConfig config =
                build_propagator_config(std::move(noise_ref), std::move(truncators), options, logger);
            return alloc_instance(type, std::move(config));
        });
    }

    static PyObject* propagate(const Call& call) {
        const auto [observable, circuit, filename_arg] = call.parse({{"observable"}, {"circuit"}, opt("filename")});
        ExclusiveBorrow runner(Members::flag_of(call.self), Use::run);
        const PropagatorConfig& config = Members::config_of(call.self);
        const Observable obs = Ops::read_observable(observable, Classes.observable);
        const std::optional<std::string> filename = propagator_detail::read_filename(filename_arg);
        const TruncationSettings settings = fold_truncators(config.truncators);
        Ref out = obs.dtype == Dtype::float32 ? propagate_body<float>(config, obs, circuit, filename, settings)
                                              : propagate_body<double>(config, obs, circuit, filename, settings);
        return out.release();
    }

    static PyObject* expectation_value(const Call& call) {
        const auto [observable, circuit, initial_state, filename_arg] =
            call.parse({{"observable"}, {"circuit"}, opt("initial_state"), opt("filename")});
        ExclusiveBorrow runner(Members::flag_of(call.self), Use::run);
        const PropagatorConfig& config = Members::config_of(call.self);
        const Observable obs = Ops::read_observable(observable, Classes.observable);
        const std::optional<std::string> filename = propagator_detail::read_filename(filename_arg);
        const Bitset state =
            given(initial_state) ? arg("initial_state", initial_state, bitset_from_pyint) : Bitset();
        const TruncationSettings settings = fold_truncators(config.truncators);
        Ref out = obs.dtype == Dtype::float32
                      ? expectation_body<float>(config, obs, circuit, state, filename, settings)
                      : expectation_body<double>(config, obs, circuit, state, filename, settings);
        return out.release();
    }

    static PyObject* set_noise(const Call& call) {
        const auto [noise] = call.parse({opt("noise")});
        ExclusiveBorrow writer(Members::flag_of(call.self));
        Ref old = std::move(Members::config_of(call.self).noise);  // released after the new one is in place
        Members::config_of(call.self).noise = given(noise) ? Ref::borrow(noise) : Ref();
        old.reset();
        Py_RETURN_NONE;
    }

    static PyObject* get_noise(PyObject* self, void*) {
        return guard([&] {
            SharedBorrow reader(Members::flag_of(self));
            const Ref& noise = Members::config_of(self).noise;
            return Py_NewRef(noise ? noise.get() : Py_None);
        });
    }

    // The propagator owns its noise object, which may refer back to it: the
    // collector sees that reference (and the heap type) and can break the
    // cycle (tp_clear: instance_clear).  Neither takes a borrow: the
    // collector may run while a method holds one.
    static int tp_traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        Py_VISIT(as_instance<PropagatorConfig>(self)->value.noise.get());
        return 0;
    }
};

}  // namespace vantor::py
