// _vantor_probe: exposes the run set-up helpers of the Python layer (gate
// reading for numerical runs and symbolic builds, truncation parsing for
// both kinds of propagator and resolution, noise resolution, propagator
// configuration, the progress bar on a worker pool) so that pytest can
// drive them before the propagators exist.  The classes are those of the
// real module, looked up by name, so instances pass between the two freely.
#include "core/run/gate_reading_py.hpp"
#include "core/run/progress_py.hpp"
#include "core/run/propagator_config_py.hpp"
#include "core/policy/noise_py.hpp"
#include "core/policy/truncators_py.hpp"
#include "py/binding.hpp"
#include "py/gil.hpp"
#include "surrogate/build_py.hpp"
#include "surrogate/frequency_policy_py.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace vantor::py {
namespace {

#define VANTOR_CLASS_NAME(name, ...) #name,
constexpr const char* kNames[] = {VANTOR_CLASSES(VANTOR_CLASS_NAME)};
#undef VANTOR_CLASS_NAME

std::array<PyTypeObject*, static_cast<std::size_t>(ClassId::Count)> g_types{};

Ref opt_to_py(const std::optional<std::uint64_t>& v) { return v ? new_int(*v) : Ref::borrow(Py_None); }
Ref opt_to_py(const std::optional<std::uint32_t>& v) { return v ? new_int(*v) : Ref::borrow(Py_None); }
Ref opt_to_py(const std::optional<double>& v) { return v ? new_float(*v) : Ref::borrow(Py_None); }

void set_item(PyObject* dict, const char* key, Ref value) { check_rc(PyDict_SetItemString(dict, key, value.get())); }

// read_gates(circuit) -> [[(qiskit_gate_idx, generator, angle), ...], ...] in run order.
PyObject* read_gates_fn(const Call& call) {
    // Only `circuit` is accepted, and it is required; the parsed arguments come back in the order
    // the spec list gives them.
    const auto [circuit] = call.parse({{"circuit"}});
    // The lambda wraps each generator object as a borrowed Ref, so every record in `layers` holds
    // its own reference to the generator that the circuit supplied.
    auto layers = vantor::py::read_gates<Ref>(circuit, [](PyObject* g) { return Ref::borrow(g); });
    Ref out = checked(PyList_New(0));
    for (const auto& layer : layers) {
        Ref list = checked(PyList_New(0));
        for (const auto& r : layer) {
            Ref angle = new_float(r.angle);
            // PyTuple_Pack takes new references to its three items, so the temporary from
            // opt_to_py can be dropped at the end of the statement. A gate with no Qiskit index
            // gets None in the first slot.
            Ref t = checked(PyTuple_Pack(3, opt_to_py(r.qiskit_gate_idx).get(), r.generator.get(), angle.get()));
            check_rc(PyList_Append(list.get(), t.get()));
        }
        check_rc(PyList_Append(out.get(), list.get()));
    }
    // The outer list's reference passes to the caller; the inner lists live on through `out`,
    // which holds a reference to each.
    return out.release();
}

// read_surrogate_gates(circuit) -> (n_params, [[(qiskit_gate_idx, parameter, generator), ...], ...])
// in build order; parameter is ("param", k) or ("angle", theta).
PyObject* read_surrogate_gates_fn(const Call& call) {
    const auto [circuit] = call.parse({{"circuit"}});
    // The parameter count is read before the gate walk because read_surrogate_gates takes it as an
    // input.
    const std::uint64_t n_params = circuit_param_count(circuit);
    auto layers = read_surrogate_gates<Ref>(circuit, n_params, [](PyObject* g) { return Ref::borrow(g); });
    Ref out = checked(PyList_New(0));
    for (const auto& layer : layers) {
        Ref list = checked(PyList_New(0));
        for (const auto& r : layer) {
            // A symbolic parameter becomes ("param", k), packed with "I" as an unsigned int. A
            // fixed angle becomes ("angle", theta), e.g. ("angle", 0.25).
            Ref param = r.param.kind == GateParam::Kind::Param ? checked(Py_BuildValue("(sI)", "param", r.param.index))
                                                                : checked(Py_BuildValue("(sd)", "angle", r.param.angle));
            Ref t = checked(PyTuple_Pack(3, opt_to_py(r.qiskit_gate_idx).get(), param.get(), r.generator.get()));
            check_rc(PyList_Append(list.get(), t.get()));
        }
        check_rc(PyList_Append(out.get(), list.get()));
    }
    // "N" takes over the list's reference instead of adding one, so the released `out` is not
    // leaked. For three parameters the result is (3, [[...], ...]).
    return Py_BuildValue("(KN)", static_cast<unsigned long long>(n_params), out.release());
}

// The truncator list that parse(truncation) gives, as new truncator objects.
template <TruncatorList (*Parse)(PyObject*)>
PyObject* truncator_list_fn(const Call& call) {
    // `truncation` is optional; when it is omitted, Parse is called with the null the parser
    // leaves there.
    const auto [truncation] = call.parse({opt("truncation")});
    Ref out = checked(PyList_New(0));
    // Each truncator becomes a new Python object. The Ref from truncator_to_py releases its own
    // reference after the append, so the list holds the only one.
    for (const Truncator& t : Parse(truncation)) check_rc(PyList_Append(out.get(), truncator_to_py(t).get()));
    return out.release();
}

// fold(truncation) -> dict of the folded settings (native: its depends or None).
PyObject* fold_fn(const Call& call) {
    const auto [truncation] = call.parse({opt("truncation")});
    // Folding works on the same list that parse_truncation returns, so this shows what the
    // numerical reading of `truncation` reduces to.
    const TruncationSettings s = fold_truncators(parse_truncation(truncation));
    Ref d = checked(PyDict_New());
    set_item(d.get(), "frequency", opt_to_py(s.frequency));
    set_item(d.get(), "coeff_cutoff", opt_to_py(s.coeff_cutoff));
    set_item(d.get(), "min_terms", opt_to_py(s.min_terms));
    set_item(d.get(), "weight_cutoff", opt_to_py(s.weight_cutoff));
    // A present native truncator is reported only by its depends() value; an absent one gives
    // None.
    set_item(d.get(), "native", s.native ? new_int(s.native->depends()) : Ref::borrow(Py_None));
    set_item(d.get(), "simplify", new_bool(s.simplify));
    return d.release();
}

// keep(truncation, weight, magnitude, words=[], n_units=0, basis_kind=0, layer_index=0, n_layers=0)
// -> the keep test of the resolved record, run on a pool worker.
PyObject* keep_fn(const Call& call) {
    const auto [truncation, weight_arg, magnitude_arg, words_arg, n_units_arg, basis_kind_arg, layer_index, n_layers] =
        call.parse({{"truncation"}, {"weight"}, {"magnitude"}, opt("words"), opt("n_units"), opt("basis_kind"),
                    opt("layer_index"), opt("n_layers")});
    // Resolving the truncation follows the same parse-and-fold chain as fold_fn, then adds
    // resolve_truncation on top.
    const ResolvedTruncation r = resolve_truncation(fold_truncators(parse_truncation(truncation)));
    std::vector<std::uint64_t> words;
    // When `words` is omitted the word list stays empty. Every conversion from Python happens
    // here, before the interpreter lock is released for the worker.
    if (words_arg)
        for (const Ref& w : to_sequence(words_arg)) words.push_back(to_u64(w.get()));
    const std::uint32_t weight = to_u32(weight_arg);
    const std::uint64_t n_units = n_units_arg ? to_u64(n_units_arg) : 0;
    const std::uint32_t basis_kind = basis_kind_arg ? to_u32(basis_kind_arg) : 0;
    const LayerContext layer{.index = layer_index ? to_u32(layer_index) : 0,
                             .n_layers = n_layers ? to_u32(n_layers) : 0};
    const double magnitude = to_f64(magnitude_arg);
    bool keep = false;
    int weight_reads = 0;
    {
        // The pool is scoped so it is destroyed before the assertion below may raise.
        WorkerPool pool(2);
        without_gil([&] {
            // A single partition, so the verdict runs exactly once on a pool worker and not on the
            // calling thread.
            pool.for_each_partition(1, [&](std::size_t) {
                // The weight is handed over as a callback so that the count of reads can be
                // checked. A verdict that never needs the weight reads it zero times, and that is
                // accepted.
                keep = truncation_verdict(r, layer, basis_kind, words, n_units, magnitude, [&] {
                           ++weight_reads;
                           return weight;
                       }) == KeepVerdict::Keep;
            });
        });
    }
    // Only a second read is treated as a failure.
    if (weight_reads > 1) raise(PyExc_AssertionError, "the keep test read the weight twice");
    return new_bool(keep).release();
}

// resolve_noise(noise, n_units, basis_kind) -> (variant, payload) or None:
// ("WeightTable", [factors]), ("NativePerLayer", depends), ("NativePerTerm", depends),
// ("PythonPerTerm", None).
PyObject* resolve_noise_fn(const Call& call) {
    // `noise` and `n_units` are required; `basis_kind` defaults to 0.
    const auto [noise, n_units, basis_kind] = call.parse({{"noise"}, {"n_units"}, opt("basis_kind")});
    auto n = resolve_noise(noise, to_u64(n_units), basis_kind ? to_u32(basis_kind) : 0);
    // An unresolved noise, e.g. no noise at all, gives None rather than a tuple.
    if (!n) Py_RETURN_NONE;
    return std::visit(
        [](const auto& v) -> PyObject* {
            using V = std::decay_t<decltype(v)>;
            // The branch is chosen at compile time for each alternative of the resolved variant;
            // the final else covers whatever alternative the first three do not.
            if constexpr (std::is_same_v<V, WeightTable>) {
                Ref list = checked(PyList_New(0));
                for (double f : v.factors) check_rc(PyList_Append(list.get(), new_float(f).get()));
                // "O" adds its own reference to the list, so the local Ref still releases its own
                // when the branch returns.
                return Py_BuildValue("(sO)", "WeightTable", list.get());
            } else if constexpr (std::is_same_v<V, NativePerLayer>) {
                // Both native variants report only their depends() value, packed as an unsigned
                // int.
                return Py_BuildValue("(sI)", "NativePerLayer", v.ops->depends());
            } else if constexpr (std::is_same_v<V, NativePerTerm>) {
                return Py_BuildValue("(sI)", "NativePerTerm", v.ops->depends());
            } else {
                return Py_BuildValue("(sO)", "PythonPerTerm", Py_None);
            }
        },
        *n);
}

// term_factors(noise, terms, n_units, basis_kind=0, layer_index=0, n_layers=0) -> factors of
// (words, weight) pairs as the engine would get them: the per-term callback, the native
// batch, or the table; computed on a pool worker with the interpreter lock released.
PyObject* term_factors_fn(const Call& call) {
    const auto [noise_arg, terms, n_units_arg, basis_kind, layer_index, n_layers_arg] = call.parse(
        {{"noise"}, {"terms"}, {"n_units"}, opt("basis_kind"), opt("layer_index"), opt("n_layers")});
    const std::uint64_t n_units = to_u64(n_units_arg);
    const std::uint32_t basis = basis_kind ? to_u32(basis_kind) : 0;
    const std::uint32_t layer = layer_index ? to_u32(layer_index) : 0;
    const std::uint32_t n_layers = n_layers_arg ? to_u32(n_layers_arg) : 0;
    std::vector<std::vector<std::uint64_t>> keys;
    std::vector<std::uint32_t> weights;
    // Each term is read as a (words, weight) pair. This happens with the lock held, before any
    // worker runs.
    for (const Ref& t : to_sequence(terms)) {
        auto pair = to_sequence(t.get());
        std::vector<std::uint64_t> words;
        for (const Ref& w : to_sequence(pair.at(0).get())) words.push_back(to_u64(w.get()));
        keys.push_back(std::move(words));
        weights.push_back(to_u32(pair.at(1).get()));
    }
    // Noise is resolved while the lock is still held.
    auto noise = resolve_noise(noise_arg, n_units, basis);
    // Factors start at 1.0, so with no resolved noise every term gets 1.0, and an empty `terms`
    // gives [].
    std::vector<double> factors(keys.size(), 1.0);
    {
        WorkerPool pool(2);
        without_gil([&] {
            // The partition loop is launched from inside the pool's own execute call, so the work
            // runs from within the pool as in a run.
            pool.execute([&] {
                pool.for_each_partition(1, [&](std::size_t) {
                    if (!noise) return;
                    if (auto* t = std::get_if<WeightTable>(&*noise)) {
                        for (std::size_t i = 0; i < keys.size(); ++i) factors[i] = t->factor(weights[i]);
                    } else if (auto* p = std::get_if<PythonPerTerm>(&*noise)) {
                        // Every per-term call to the Python callback happens inside a single
                        // run_locked block, not one block per term.
                        p->callback->run_locked([&] {
                            for (std::size_t i = 0; i < keys.size(); ++i)
                                factors[i] = p->callback->factor(basis, keys[i], n_units, weights[i]);
                        });
                    } else {
                        // Both native variants carry an ops object of the same kind; only which
                        // alternative holds it differs.
                        const auto& ops = std::holds_alternative<NativePerTerm>(*noise)
                                              ? *std::get<NativePerTerm>(*noise).ops
                                              : *std::get<NativePerLayer>(*noise).ops;
                        // The row width comes from the first key, and the keys are concatenated
                        // row by row. For example, keys {1,2} and {3,4} give flat = 1,2,3,4 with w
                        // = 2.
                        const std::size_t w = keys.empty() ? 0 : keys[0].size();
                        std::vector<std::uint64_t> flat;
                        for (const auto& k : keys) flat.insert(flat.end(), k.begin(), k.end());
                        // n_units is narrowed to 32 bits for the batch call.
                        ops.factor_batch(basis, flat, w, weights, static_cast<std::uint32_t>(n_units), layer,
                                         n_layers, factors);
                    }
                });
            });
        });
    }
    Ref list = checked(PyList_New(0));
    for (double f : factors) check_rc(PyList_Append(list.get(), new_float(f).get()));
    return list.release();
}

// build_config(noise=None, truncation=None, n_threads=None, logger=None, progress_bar=False,
// progress_every=1) -> dict of the assembled configuration.
PyObject* build_config_fn(const Call& call) {
    const auto [noise, truncation, n_threads_arg, logger, progress_bar, progress_every] = call.parse(
        {opt("noise"), opt("truncation"), opt("n_threads"), opt("logger"), opt("progress_bar"), opt("progress_every")});
    // The second run option is passed as nullptr, so only n_threads, progress_bar and
    // progress_every come from the caller.
    const RunOptions options = read_run_options(n_threads_arg, nullptr, progress_bar, progress_every);
    // A missing `noise` is passed on as None, not as null.
    PropagatorConfig c =
        build_propagator_config(Ref::borrow(noise ? noise : Py_None), parse_truncation(truncation), options, logger);
    Ref d = checked(PyDict_New());
    // The report gives counts and settings rather than the objects themselves, except for `noise`.
    set_item(d.get(), "threads", new_int(c.pool->thread_count()));
    set_item(d.get(), "truncators", new_int(c.truncators.size()));
    // The logger, when present, is reported as (filename, log_every).
    set_item(d.get(), "logger",
             c.logger ? checked(Py_BuildValue("(sK)", c.logger->filename.c_str(),
                                              static_cast<unsigned long long>(c.logger->log_every)))
                      : Ref::borrow(Py_None));
    // This is the config's own noise object, borrowed, so a test can compare it by identity with
    // what it passed in.
    set_item(d.get(), "noise", c.noise ? Ref::borrow(c.noise.get()) : Ref::borrow(Py_None));
    set_item(d.get(), "progress_every", new_int(c.progress_every));
    set_item(d.get(), "progress_bar", new_bool(c.progress_bar));
    return d.release();
}

// run_gates(total, progress_bar=True, progress_every=1, n_threads=2, gate_sleep_us=0)
// -> the pool's thread count: a gate loop on a worker pool with the lock released,
// each gate a partition phase, ticking the progress bar with terms = 10 * gates done.
PyObject* run_gates_fn(const Call& call) {
    const auto [total_arg, progress_bar, progress_every, n_threads, gate_sleep_us] = call.parse(
        {{"total"}, opt("progress_bar"), opt("progress_every"), opt("n_threads"), opt("gate_sleep_us")});
    const std::uint64_t total = to_u64(total_arg);
    // Unlike build_config, the bar is on unless `progress_bar` is given and false.
    const bool enabled = progress_bar ? to_bool(progress_bar) : true;
    const std::uint64_t every = progress_every ? to_u64(progress_every) : 1;
    // Without `n_threads` the pool has 2 threads.
    WorkerPool pool(n_threads ? std::optional<std::uint64_t>(to_u64(n_threads)) : std::optional<std::uint64_t>(2));
    const std::uint64_t sleep_us = gate_sleep_us ? to_u64(gate_sleep_us) : 0;
    std::unique_ptr<ProgressBar> bar = progress_start(enabled, total, every);
    std::atomic<std::uint64_t> work{0};
    {
        without_gil([&] {
            pool.execute([&] {
                // Gates are numbered from 1, so g equals the number of gates done when the bar is
                // ticked.
                for (std::uint64_t g = 1; g <= total; ++g) {
                    // Each gate runs one partition per pool thread, and each partition counts once
                    // in `work`.
                    pool.for_each_partition(pool.thread_count(), [&](std::size_t) { work.fetch_add(1); });
                    if (sleep_us) std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
                    // The term count given to the bar is ten times the gates done, e.g. 30 after
                    // the third gate.
                    progress_after_gate(bar.get(), g, total, [&] { return 10 * g; });
                }
            });
        });
    }
    // The bar is finished only after the lock is back and the pool loop is over.
    progress_finish(bar.get());
    // Every partition must have run. With total = 5 and 2 threads, `work` must reach 10.
    if (work.load() != total * pool.thread_count()) raise(PyExc_AssertionError, "a partition job was lost");
    return new_int(pool.thread_count()).release();
}

// The zeroed entry at the end closes the table.
PyMethodDef kMethods[] = {method<"read_gates", read_gates_fn>(nullptr),
                          method<"read_surrogate_gates", read_surrogate_gates_fn>(nullptr),
                          // the numerical and the surrogate propagators' readings of `truncation`
                          method<"parse_truncation", truncator_list_fn<parse_truncation>>(nullptr),
                          method<"surrogate_truncation", truncator_list_fn<extract_surrogate_truncation>>(nullptr),
                          method<"fold", fold_fn>(nullptr),
                          method<"keep", keep_fn>(nullptr),
                          method<"resolve_noise", resolve_noise_fn>(nullptr),
                          method<"term_factors", term_factors_fn>(nullptr),
                          method<"build_config", build_config_fn>(nullptr),
                          method<"run_gates", run_gates_fn>(nullptr),
                          {}};

// The module name given here must match the PyInit__vantor_probe entry point for Python to import
// it.
PyModuleDef kModule = module_definition("_vantor_probe", "", kMethods);

}  // namespace

// Indexing kNames by ClassId relies on VANTOR_CLASSES listing the classes in ClassId order.
const char* class_name(ClassId id) { return kNames[static_cast<std::size_t>(id)]; }

// The first request for a class imports vantor._kiln_core and caches that class's type object;
// later requests return the cached pointer without importing again.
PyTypeObject* class_type_object(ClassId id) {
    PyTypeObject*& cell = g_types[static_cast<std::size_t>(id)];
    if (!cell) {
        // A failed import or a missing attribute raises through checked and leaves the cell null,
        // so the next call tries again.
        Ref module = checked(PyImport_ImportModule("vantor._kiln_core"));
        cell = reinterpret_cast<PyTypeObject*>(checked(PyObject_GetAttrString(module.get(), class_name(id))).release());
    }
    return cell;
}

// PyObject_TypeCheck also accepts subclasses of the looked-up type.
bool is_instance(PyObject* o, ClassId id) { return PyObject_TypeCheck(o, class_type_object(id)) != 0; }

void raise_cannot_delete() { raise(PyExc_AttributeError, "can't delete attribute"); }

}  // namespace vantor::py

// The Python entry point: it creates the module from kModule and its method table.
PyMODINIT_FUNC PyInit__vantor_probe() { return PyModule_Create(&vantor::py::kModule); }
