#include "surrogate/evaluate.hpp"

#include "core/errors.hpp"
#include "core/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>

namespace vantor {
namespace {

/// A batch is claimed in blocks of about n / (workers * kBatchBlocksPerWorker)
/// sets, at most kMaxBatchBlock: few claims on the shared counter, and the
/// last blocks of the workers end close together.
constexpr std::size_t kBatchBlocksPerWorker = 256;
constexpr std::size_t kMaxBatchBlock = 16;
/// A batch's round: long enough that the join after it costs little, short
/// enough that a signal stops the batch well within a second.
constexpr auto kBatchRound = std::chrono::milliseconds(100);

/// One set on the current thread, with the thread's scratch lists (kept for
/// the thread's life and only grown, so a batch allocates nothing per set).
double evaluate_on_this_thread(const SurrogateModel& model, std::span<const double> params) {
    thread_local std::vector<double> table;
    thread_local std::vector<double> slots;
    fill_cos_sin_table(params, table);
    run_tape(model.tape, table, slots);
    return sequential_weighted_sum(model.terms, slots);
}

}  // namespace

void fill_cos_sin_table(std::span<const double> params, std::vector<double>& table) {
    table.resize(2 * params.size());
    for (std::size_t p = 0; p < params.size(); ++p) {
        table[2 * p] = std::cos(params[p]);
        table[2 * p + 1] = std::sin(params[p]);
    }
}

double sequential_weighted_sum(std::span<const ModelTerm> terms, std::span<const double> slots) {
    double s = -0.0;
    for (const ModelTerm& t : terms) s = s + (t.slot == -1 ? 0.0 : t.weight * slots[static_cast<std::size_t>(t.slot)]);
    return s;
}

double weighted_sum(std::span<const ModelTerm> terms, std::span<const double> slots, WorkerPool& pool) {
    if (terms.size() <= kWeightedSumGrain) return sequential_weighted_sum(terms, slots);
    const std::size_t mid = terms.size() / 2;
    double left = -0.0;
    double right = -0.0;
    pool.invoke([&] { left = weighted_sum(terms.first(mid), slots, pool); },
                [&] { right = weighted_sum(terms.subspan(mid), slots, pool); });
    return left + right;
}

double evaluate_model(const SurrogateModel& model, std::span<const double> params, WorkerPool& pool) {
    std::vector<double> table;
    fill_cos_sin_table(params, table);
    std::vector<double> slots;
    run_tape(model.tape, table, slots);
    return weighted_sum(model.terms, slots, pool);
}

std::vector<double> evaluate_batch_parallel(const SurrogateModel& model, std::span<const std::vector<double>> param_sets,
                                            WorkerPool& pool) {
    std::vector<double> values(param_sets.size());
    if (param_sets.size() == 1) {
        values[0] = evaluate_on_this_thread(model, param_sets[0]);
        return values;
    }
    // The batch runs in rounds of about kBatchRound, with a check for pending
    // signals on the calling thread before each, outside the pool's tasks.
    // In a round every worker claims small blocks of sets from one counter
    // until the round's time is up (at least one block each, so every round
    // makes progress), and the workers run out of sets together.  A failure
    // stops every worker before its next set and ends the batch.
    const std::size_t n = param_sets.size();
    const std::size_t workers = std::max<std::size_t>(pool.thread_count(), 1);
    const std::size_t block = std::clamp<std::size_t>(n / (workers * kBatchBlocksPerWorker), 1, kMaxBatchBlock);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    while (next.load(std::memory_order_relaxed) < n) {
        check_interrupt();
        const auto deadline = std::chrono::steady_clock::now() + kBatchRound;
        pool.for_each_partition(workers, [&](std::size_t) {
            try {
                for (bool first_claim = true; first_claim || std::chrono::steady_clock::now() < deadline;
                     first_claim = false) {
                    const std::size_t first = next.fetch_add(block, std::memory_order_relaxed);
                    if (first >= n) return;
                    const std::size_t end = std::min(n, first + block);
                    for (std::size_t j = first; j < end; ++j) {
                        if (stop.load(std::memory_order_relaxed)) return;
                        values[j] = evaluate_on_this_thread(model, param_sets[j]);
                    }
                }
            } catch (...) {
                stop.store(true, std::memory_order_relaxed);
                throw;
            }
        });
    }
    return values;
}

void check_param_count(const SurrogateModel& model, std::size_t count) {
    if (count < model.n_params)
        throw ValueError("params has " + std::to_string(count) + " elements but model requires " +
                         std::to_string(model.n_params));
}

void check_param_set_counts(const SurrogateModel& model, std::span<const std::vector<double>> param_sets) {
    for (std::size_t j = 0; j < param_sets.size(); ++j)
        if (param_sets[j].size() < model.n_params)
            throw ValueError("param_sets[" + std::to_string(j) + "] has " + std::to_string(param_sets[j].size()) +
                             " elements but model requires " + std::to_string(model.n_params));
}

}  // namespace vantor
