#pragma once
// The configuration a numerical propagator object carries for its whole life:
// its own worker pool, truncator list, logger settings, noise object and
// progress settings.  Included by Python-layer files only.
#include "core/run/logger.hpp"
#include "core/run/worker_pool.hpp"
#include "core/policy/truncators.hpp"
#include "ext/py/ref.hpp"

#include <memory>
#include <optional>

namespace vantor::py {

struct PropagatorConfig {
    TruncatorList truncators;              ///< the parsed `truncation` argument
    std::optional<LoggerSettings> logger;  ///< a copy of the Logger's settings, or none
    std::shared_ptr<WorkerPool> pool;      ///< the propagator's own pool, created once
    Ref noise;                             ///< the noise object as given; empty for None
    std::uint64_t progress_every = 1;      ///< at least 1
    bool progress_bar = false;
};

/// Assembles a propagator's configuration: creates the pool (n_threads absent
/// or 0 = processor count, capped at 65535; its threads bound to CPUs with
/// pin_threads), copies the settings of `logger`
/// (null or None = none; anything but a Logger raises TypeError, after the
/// pool was created and released), stores progress_every as at least 1.
PropagatorConfig build_propagator_config(Ref noise, TruncatorList truncators,
                                         std::optional<std::uint64_t> n_threads, PyObject* logger,
                                         bool progress_bar, std::uint64_t progress_every, bool pin_threads = true);

}  // namespace vantor::py
