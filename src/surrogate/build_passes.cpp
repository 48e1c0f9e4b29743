/*
 * Runs the build passes that touch only coefficient slots over a list of partition spans, then
 * turns compiled partitions into one model. simplify_partitions, prune_partitions and
 * count_monomials each visit every slot of every partition on the worker pool, and each hands the
 * total slot count from slot_total to the dispatch or phase check. make_shard pairs one
 * partition's weights with its compiled slots. assemble_model merges the shards' tapes and moves
 * each term's slot by its shard's base, so the terms follow the shard order given to the merge.
 */
#include "surrogate/build_passes.hpp"

#include "core/engine/partition_dispatch.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "surrogate/prune.hpp"
#include "surrogate/simplify.hpp"
#include "surrogate/tape.hpp"

#include <algorithm>
#include <utility>

namespace vantor {

namespace {

/// The slots over every partition: what the dispatch rule sizes its form by.
std::uint64_t slot_total(PartitionSlots partitions) {
    // Plain sum of the span sizes. For example, partitions of 3, 0 and 5 slots give 8.
    std::uint64_t n = 0;
    for (const std::span<CoeffRef> slots : partitions) n += slots.size();
    return n;
}

}  // namespace

void simplify_partitions(WorkerPool& pool, PartitionSlots partitions) {
    const std::size_t threads = std::max<std::size_t>(pool.thread_count(), 1);
    for_each_partition_task(pool, partitions.size(), [&](std::size_t i) {
        const std::span<CoeffRef> slots = partitions[i];
        // Ceiling of R / T, kept at least 1. R = 10 and T = 4 give chunk 3 and 4 chunks (3, 3, 3,
        // 1). R = 0 gives chunk 1 and 0 chunks, so no task runs.
        const std::size_t chunk = std::max<std::size_t>(1, (slots.size() + threads - 1) / threads);
        check_invariant(chunk != 0, "chunk size must be non-zero");
        const std::size_t chunks = (slots.size() + chunk - 1) / chunk;
        pool.for_each_range(chunks, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                const std::size_t first = c * chunk;
                // The last chunk is clipped to the slots left, so subspan never runs past the
                // partition's end.
                simplify_coefficients(slots.subspan(first, std::min(chunk, slots.size() - first)));
            }
        });
    }, slot_total(partitions));
}

void prune_partitions(WorkerPool& pool, PartitionSlots partitions, std::optional<std::uint32_t> max_frequency,
                      std::optional<double> cutoff) {
    for_each_partition_task(pool, partitions.size(), [&](std::size_t i) {
        for (CoeffRef& slot : partitions[i]) prune_coefficient(slot, max_frequency, cutoff);
    }, slot_total(partitions));
}

u128 count_monomials(WorkerPool& pool, PartitionSlots partitions) {
    check_before_phase(slot_total(partitions));
    // Each partition writes only its own entry, so the range tasks share no accumulator. The
    // entries are added serially after the parallel loop.
    std::vector<u128> sums(partitions.size(), 0);
    pool.for_each_range(partitions.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            u128 s = 0;
            for (const CoeffRef& slot : partitions[i])
                if (slot) s = sat_add_u128(s, slot->monomials());
            sums[i] = s;
        }
    });
    u128 total = 0;
    for (const u128 s : sums) total = sat_add_u128(total, s);
    return total;
}

ShardEmission make_shard(const std::vector<double>& weights, CompiledRoots compiled) {
    // Weight i pairs with compiled slot i, so the two lists must have equal length.
    check_invariant(weights.size() == compiled.slots.size(), "an emitted coefficient has no weight");
    ShardEmission out;
    out.tape = std::move(compiled.tape);
    out.terms.reserve(weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) out.terms.push_back(ModelTerm{weights[i], compiled.slots[i]});
    return out;
}

SurrogateModel assemble_model(std::vector<ShardEmission> shards, std::uint64_t n_params) {
    std::size_t n_terms = 0;
    std::vector<CompiledCoeff> tapes;
    tapes.reserve(shards.size());
    for (ShardEmission& s : shards) {
        n_terms += s.terms.size();
        tapes.push_back(std::move(s.tape));
    }
    MergedTape merged = merge_shard_tapes(std::move(tapes));
    SurrogateModel model;
    model.terms.reserve(n_terms);
    for (std::size_t i = 0; i < shards.size(); ++i) {
        // This shard's offset in the merged tape. Negative slots mark empty coefficients and are
        // kept as they are, not moved.
        const std::int64_t base = static_cast<std::int64_t>(merged.bases[i]);
        const std::vector<ModelTerm>& terms = shards[i].terms;
        for (std::size_t k = 0; k < terms.size(); ++k) {
            // Checks for a signal at k = 0 and then every kMergeChunkOps terms of each shard.
            if (k % kMergeChunkOps == 0) check_interrupt();
            const ModelTerm& t = terms[k];
            model.terms.push_back(ModelTerm{t.weight, t.slot < 0 ? t.slot : t.slot + base});
        }
    }
    model.tape = std::move(merged.tape);
    model.n_params = n_params;
    return model;
}

}  // namespace vantor
