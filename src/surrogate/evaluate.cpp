#include "surrogate/evaluate.hpp"

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/thread_storage.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>

namespace vantor {
namespace {

using Clock = std::chrono::steady_clock;

/// A batch is claimed in blocks of about n / (workers * kBatchBlocksPerWorker)
/// sets, at most kMaxBatchBlock: few claims on the shared counter, and the
/// last blocks of the workers end close together.
constexpr std::size_t kBatchBlocksPerWorker = 256;
constexpr std::size_t kMaxBatchBlock = 16;
/// Tape operations and terms evaluated between two readings of the clock: a
/// set of a large model reads it once, a small model's sets share a reading.
constexpr std::size_t kOpsPerClockReading = std::size_t{1} << 14;

/// One set on the current thread, with the thread's scratch lists (kept for
/// the thread's life and only grown, so a batch allocates nothing per set).
double evaluate_on_this_thread(const SurrogateModel& model, std::span<const double> params) {
    std::vector<double>& table = thread_scratch().cos_sin_table;
    std::vector<double>& slots = thread_scratch().tape_slots;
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

namespace {

/// A batch in rounds: workers claim blocks of sets from one counter; what a
/// worker claimed and did not evaluate before a round's end it holds for
/// its next round.  A failure stops every worker before its next set.
class BatchRounds {
public:
    BatchRounds(const SurrogateModel& model, std::span<const std::vector<double>> sets, std::span<double> values,
                std::size_t workers)
        : model_(model),
          sets_(sets),
          values_(values),
          block_(std::clamp<std::size_t>(sets.size() / (workers * kBatchBlocksPerWorker), 1, kMaxBatchBlock)),
          held_(workers),
          set_ops_(std::max<std::size_t>(model.tape.size() + model.terms.size(), 1)) {}

    /// Every set evaluated (read between rounds).
    bool done() const {
        return next_.load(std::memory_order_relaxed) >= sets_.size() &&
               std::all_of(held_.begin(), held_.end(), [](const Held& h) { return h.begin == h.end; });
    }

    /// Worker w's part of a round: sets one at a time until `deadline`
    /// (at least one, so that every round makes progress) or the last set.
    void work(std::size_t w, Clock::time_point deadline) {
        try {
            Held& h = held_[w];
            for (std::size_t ops = 0; !stop_.load(std::memory_order_relaxed); ops += set_ops_) {
                if (ops >= kOpsPerClockReading) {
                    if (Clock::now() >= deadline) return;
                    ops = 0;
                }
                if (h.begin == h.end && !claim(h)) return;
                const std::size_t j = h.begin++;
                values_[j] = evaluate_on_this_thread(model_, sets_[j]);
            }
        } catch (...) {
            stop_.store(true, std::memory_order_relaxed);
            throw;
        }
    }

private:
    /// A worker's block, on a cache line of its own: its position moves at
    /// every set.
    struct alignas(64) Held {
        std::size_t begin = 0, end = 0;
    };
    /// The next block off the counter; false once none is left.
    bool claim(Held& h) {
        const std::size_t first = next_.fetch_add(block_, std::memory_order_relaxed);
        if (first >= sets_.size()) return false;
        h = {first, std::min(sets_.size(), first + block_)};
        return true;
    }

    const SurrogateModel& model_;
    std::span<const std::vector<double>> sets_;
    std::span<double> values_;
    const std::size_t block_;
    std::vector<Held> held_;
    const std::size_t set_ops_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
};

}  // namespace

std::vector<double> evaluate_batch_parallel(const SurrogateModel& model, std::span<const std::vector<double>> param_sets,
                                            WorkerPool& pool, std::chrono::nanoseconds round) {
    std::vector<double> values(param_sets.size());
    if (param_sets.size() == 1) {
        values[0] = evaluate_on_this_thread(model, param_sets[0]);
        return values;
    }
    // A check for pending signals on the calling thread before each round,
    // outside the pool's tasks; the workers run out of sets together.
    const std::size_t workers = std::max<std::size_t>(pool.thread_count(), 1);
    BatchRounds batch(model, param_sets, values, workers);
    while (!batch.done()) {
        check_interrupt();
        const Clock::time_point deadline = Clock::now() + round;
        pool.for_each_partition(workers, [&](std::size_t w) { batch.work(w, deadline); });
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
