#include "core/run/propagator_config_py.hpp"

#include "core/run/logger_py.hpp"

#include <algorithm>

namespace vantor::py {

PropagatorConfig build_propagator_config(Ref noise, TruncatorList truncators,
                                         std::optional<std::uint64_t> n_threads, PyObject* logger,
                                         bool progress_bar, std::uint64_t progress_every, bool pin_threads) {
    PropagatorConfig c;
    c.pool = std::make_shared<WorkerPool>(n_threads, pin_threads);
    if (logger && logger != Py_None) c.logger = extract_logger_ref(logger).settings();
    c.progress_every = std::max<std::uint64_t>(progress_every, 1);
    c.progress_bar = progress_bar;
    c.truncators = std::move(truncators);
    c.noise = noise.get() == Py_None ? Ref() : std::move(noise);
    return c;
}

}  // namespace vantor::py
