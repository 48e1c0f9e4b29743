#pragma once
// Evaluation of a surrogate model: the cos/sin table of a parameter list, the
// tape run into a slots list, and the weighted sum of the terms.  The sum's
// grouping is fixed by the term count alone (never by the pool or the
// scheduling), so a value is bit-identical on every machine.
#include "core/pool/worker_pool.hpp"
#include "surrogate/model.hpp"

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

namespace vantor {

/// Ranges of at most this many terms are summed as one sequential block;
/// longer ones are split at their middle.  Changing it changes last bits.
inline constexpr std::size_t kWeightedSumGrain = 2048;

/// table <- [cos t0, sin t0, cos t1, sin t1, ...] for every given parameter
/// (platform cos and sin); capacity kept.
void fill_cos_sin_table(std::span<const double> params, std::vector<double>& table);

/// One block of the sum: in term order from -0.0, a term on slot -1 adding
/// +0.0 and any other adding weight * slots[slot].
double sequential_weighted_sum(std::span<const ModelTerm> terms, std::span<const double> slots);

/// sum_k weight_k * slots[slot_k]: a range longer than kWeightedSumGrain is
/// split at its middle (the left part holds the first floor(len/2) terms),
/// the halves summed as a join on the pool and combined left + right; shorter
/// ranges are summed sequentially on the calling thread.  No terms: -0.0.
double weighted_sum(std::span<const ModelTerm> terms, std::span<const double> slots, WorkerPool& pool);

/// E(theta): table and tape on the calling thread, the sum on the pool.
/// params needs at least model.n_params entries (check_param_count), and the
/// model no defect (find_model_defect).
double evaluate_model(const SurrogateModel& model, std::span<const double> params, WorkerPool& pool);

/// A batch's round: long enough that the join after it costs little, short
/// enough that a signal stops the batch well within a second.
inline constexpr std::chrono::milliseconds kBatchRound{100};

/// One value per parameter set, in set order.  Sets are spread over the
/// pool; each set is evaluated on one worker (its table, the worker's own
/// scratch slots, then sequential_weighted_sum), so a set's value does not
/// depend on the pool either.  Every set needs n_params entries
/// (check_param_set_counts).  Called outside the pool: the sets run in
/// rounds of about `round` (kBatchRound; shorter in tests), each worker
/// reading the clock between sets, and the calling thread checks for pending
/// signals between rounds, so what a handler raises ends the batch there.
std::vector<double> evaluate_batch_parallel(const SurrogateModel& model, std::span<const std::vector<double>> param_sets,
                                            WorkerPool& pool, std::chrono::nanoseconds round = kBatchRound);

/// ValueError "params has N elements but model requires M" when count < n_params.
void check_param_count(const SurrogateModel& model, std::size_t count);

/// ValueError "param_sets[j] has N elements but model requires M" for the
/// first short set j.
void check_param_set_counts(const SurrogateModel& model, std::span<const std::vector<double>> param_sets);

}  // namespace vantor
