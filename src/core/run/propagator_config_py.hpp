#pragma once
// The configuration a propagator object carries for its whole life: its own
// worker pool, truncator list, logger settings and progress settings (and,
// for a numerical propagator, its noise object), with the constructor
// arguments every propagator reads.  Included by Python-layer files only.
#include "core/kept_memory.hpp"
#include "core/run/logger.hpp"
#include "core/pool/worker_pool.hpp"
#include "core/policy/truncators.hpp"
#include "py/ref.hpp"

#include <memory>
#include <optional>

namespace vantor::py {

/// What every propagator holds.
struct PropagatorSettings {
    TruncatorList truncators;              ///< the checked `truncation` argument
    std::optional<LoggerSettings> logger;  ///< a copy of the Logger's settings, or none
    std::shared_ptr<WorkerPool> pool;      ///< the propagator's own pool, created once
    std::uint64_t progress_every = 1;      ///< at least 1
    bool progress_bar = false;
};

/// A numerical propagator's configuration: the settings and its noise model.
struct PropagatorConfig : PropagatorSettings {
    Ref noise;  ///< the noise object as given; empty for None
    /// The working memory its runs keep between calls.
    std::shared_ptr<RunScratchSlot> scratch = std::make_shared<RunScratchSlot>();

    /// Releases the Python objects it holds (py/ref.hpp: release_refs).
    void release_refs() { noise.reset(); }
};

/// The constructor arguments of the pool and the progress bar.
struct RunOptions {
    std::optional<std::uint64_t> n_threads;  ///< absent: the pool's default
    bool pin_threads = true;
    bool progress_bar = false;
    std::uint64_t progress_every = 1;
};

/// Converts, in this order, n_threads (null or None: absent), pin_threads
/// (null: not a parameter of the class), progress_bar (null: false) and
/// progress_every (null: 1): integers through the index protocol, flags as
/// bools; a TypeError names its argument ("argument 'n_threads': ...").
RunOptions read_run_options(PyObject* n_threads, PyObject* pin_threads, PyObject* progress_bar,
                            PyObject* progress_every);

/// Assembles a propagator's settings: creates the pool (n_threads absent or
/// 0 = processor count, capped at 65535; its workers bound to CPUs with
/// pin_threads), copies the settings of `logger`
/// (null or None = none; anything but a Logger raises TypeError, after the
/// pool was created and released), stores progress_every as at least 1.
PropagatorSettings build_propagator_settings(TruncatorList truncators, const RunOptions& options, PyObject* logger);

/// The settings with a noise object (None = none).
PropagatorConfig build_propagator_config(Ref noise, TruncatorList truncators, const RunOptions& options,
                                         PyObject* logger);

}  // namespace vantor::py
