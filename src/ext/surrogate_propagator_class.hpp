#pragma once
// The surrogate propagator class shared by both algebras, with the
// constructor, `truncators`, `set_truncation` and `build`.  `build` reads the
// observable and the parameterised circuit into a SurrogateBuildInput, runs
// the algebra's build loop on the propagator's pool with the interpreter lock
// released, writes the event log and returns the model object.  The
// instantiating file includes the declaration of its algebra's loop
// instances.  A surrogate propagator holds no Python object, so the
// collector need not track its instances.
#include "ext/propagator_common.hpp"
#include "py/bitset_convert.hpp"
#include "surrogate/build_py.hpp"
#include "surrogate/event_log.hpp"
#include "surrogate/frequency_policy_py.hpp"
#include "surrogate/model_py.hpp"

#include <algorithm>
#include <memory>

namespace vantor::py {

/// The classes a surrogate propagator class works with.
struct SurrogateClasses {
    ClassId propagator;  ///< the class itself
    ClassId observable;  ///< the term sum it builds from
    ClassId generator;   ///< the class of a gate's `generator`
    ClassId model;       ///< the model class it returns
};

/// The docstrings of a surrogate propagator class and of its `build`.
struct SurrogatePropagatorDocs {
    const char* cls;
    const char* build;
};

/// The text signatures of the class named NAME and of its `build`, each
/// followed by the "--" line and an empty line.
#define VANTOR_SURROGATE_PROPAGATOR_SIGNATURE(NAME) \
    NAME "(truncation=None, n_threads=None, logger=None, progress_bar=False, progress_every=1)\n--\n\n"
#define VANTOR_SURROGATE_BUILD_SIGNATURE "build($self, observable, circuit, initial_state=None)\n--\n\n"

/// A surrogate propagator's configuration: no noise model.
using SurrogatePropagatorConfig = PropagatorSettings;

template <class Algebra, Name ClassName, SurrogateClasses Classes, const SurrogatePropagatorDocs& Docs>
struct SurrogatePropagatorClass {
    using Ops = RunOperators<Algebra>;
    using Operator = typename Ops::Operator;
    using Observable = typename Ops::Observable;
    using Input = SurrogateBuildInput<Operator>;
    using Members =
        PropagatorMembers<SurrogatePropagatorConfig, Classes.propagator, ClassName, &checked_surrogate_truncation>;

    static ClassDef define() {
        static PyMethodDef methods[] = {
            method<dotted(ClassName, "build"), build>(Docs.build),
            Members::set_truncation_method(),
            {},
        };
        static PyGetSetDef getset[] = {Members::truncators_attribute(), {}};
        return instance_class<SurrogatePropagatorConfig>(
            Docs.cls, {slot<Py_tp_new>(&tp_new), slot<Py_tp_methods>(methods), slot<Py_tp_getset>(getset)});
    }

private:
    static constexpr auto kNewName = dotted(ClassName, "__new__");

    /// The argument errors in this order: binding, n_threads, progress_bar,
    /// progress_every, truncation (its form, then NativeTruncator), the
    /// pool, logger.  No reference to an argument is kept.
    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return guard([&] {
            const auto [truncation, n_threads, logger, progress_bar, progress_every] =
                parse_new(kNewName.text,
                          {opt("truncation"), opt("n_threads"), opt("logger"), opt("progress_bar"),
                           opt("progress_every")},
                          args, kwargs);
            const RunOptions options = read_run_options(n_threads, nullptr, progress_bar, progress_every);
            TruncatorList truncators = checked_surrogate_truncation(truncation);
            return alloc_instance(type, build_propagator_settings(std::move(truncators), options, logger));
        });
    }

    /// Everything a build reads, in this order (the first failure is the
    /// one reported): the circuit's n_params, the initial state, the
    /// observable's size and terms (ValueError beyond the engine's limits),
    /// the gates (each generator within the observable's units, each
    /// param_index below n_params), then the propagator's settings.
    static Input read_input(const SurrogatePropagatorConfig& config, const Observable& obs, PyObject* circuit,
                            PyObject* initial_state) {
        Input in;
        in.n_params = circuit_param_count(circuit);
        if (given(initial_state)) in.initial_state = arg("initial_state", initial_state, bitset_from_pyint);
        if (Ops::refusal(obs.n)) Ops::raise_refusal(obs.n);
        in.n_units = obs.units();
        in.terms = obs.terms();
        for (const auto& term : in.terms) Ops::refuse_outside(term.first, in.n_units, obs.n, "observable term");
        in.layers = read_surrogate_gates<Operator>(circuit, in.n_params, [&](PyObject* generator) {
            return Ops::read_generator(generator, Classes.generator, in.n_units, obs.n);
        });
        in.partition_count = std::max<std::uint64_t>(config.pool->thread_count(), 1);
        in.inline_positions = surrogate_inline_positions(in.n_units);
        in.truncation = resolve_surrogate_truncation(fold_truncators(config.truncators));
        in.record_events = config.logger.has_value();
        return in;
    }

    /// The build of a read input: the bar, the loop on the propagator's pool
    /// (which the build holds a reference to) with the interpreter lock
    /// released, the bar closed, the log written, the model object made.
    static Ref run_build(const SurrogatePropagatorConfig& config, Input& input) {
        const std::shared_ptr<WorkerPool> pool = config.pool;
        const std::unique_ptr<ProgressBar> bar =
            progress_start(config.progress_bar, gate_count(input.layers), config.progress_every);
        input.progress = bar.get();
        SurrogateBuildOutput out =
            run_on_pool(*pool, bar.get(), [&] { return dispatch_surrogate_width<Algebra>(input, *pool); });
        without_gil([&] {  // the log is written without the lock
            write_surrogate_events(config.logger, out.gate_events, out.merge_events, out.phases);
        });
        return new_surrogate_model_object(Classes.model, std::move(out.model));
    }

    /// The propagator stays borrowed exclusively, and the observable shared,
    /// until the build returns.
    static PyObject* build(const Call& call) {
        const auto [observable, circuit, initial_state] =
            call.parse({{"observable"}, {"circuit"}, opt("initial_state")});
        ExclusiveBorrow runner(Members::flag_of(call.self), Use::run);
        const SurrogatePropagatorConfig& config = Members::config_of(call.self);
        const Observable obs = Ops::read_observable(observable, Classes.observable);
        Input input = read_input(config, obs, circuit, initial_state);
        return run_build(config, input).release();
    }
};

}  // namespace vantor::py
