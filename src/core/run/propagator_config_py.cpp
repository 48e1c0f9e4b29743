/*
 * Turns a propagator's Python constructor arguments into the configuration it keeps.
 * read_run_options converts the raw arguments into a RunOptions, build_propagator_settings turns
 * those into settings with a new worker pool and copied logger settings, and
 * build_propagator_config adds the noise object.
 */
#include "core/run/propagator_config_py.hpp"

#include "core/run/logger_py.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"

#include <algorithm>

namespace vantor::py {

RunOptions read_run_options(PyObject* n_threads, PyObject* pin_threads, PyObject* progress_bar,
                            PyObject* progress_every) {
    RunOptions o;
    // n_threads is tested with given(), so None also leaves it absent, while the other arguments
    // are skipped only when null.
    if (given(n_threads)) o.n_threads = arg("n_threads", n_threads, to_u64);
    if (pin_threads) o.pin_threads = arg("pin_threads", pin_threads, to_bool);
    if (progress_bar) o.progress_bar = arg("progress_bar", progress_bar, to_bool);
    if (progress_every) o.progress_every = arg("progress_every", progress_every, to_u64);
    return o;
}

PropagatorSettings build_propagator_settings(TruncatorList truncators, const RunOptions& options, PyObject* logger) {
    PropagatorSettings s;
    // The pool is created before the logger is checked, so a bad logger releases it along with s.
    s.pool = std::make_shared<WorkerPool>(options.n_threads, options.pin_threads);
    if (logger && logger != Py_None) s.logger = extract_logger_ref(logger).settings();
    // A progress_every of 0 is stored as 1, while 5 stays 5.
    s.progress_every = std::max<std::uint64_t>(options.progress_every, 1);
    s.progress_bar = options.progress_bar;
    s.truncators = std::move(truncators);
    return s;
}

PropagatorConfig build_propagator_config(Ref noise, TruncatorList truncators, const RunOptions& options,
                                         PyObject* logger) {
    // A None noise is stored as an empty Ref, not as a reference to None.
    return PropagatorConfig{build_propagator_settings(std::move(truncators), options, logger),
                            noise.get() == Py_None ? Ref() : std::move(noise)};
}

}  // namespace vantor::py
