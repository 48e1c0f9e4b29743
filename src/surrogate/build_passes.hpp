#pragma once
// The passes of a symbolic build that read only coefficient slots, so one
// copy serves every key width and both algebras: the flush passes after each
// gate (simplify, prune, monomial count), one partition's part of the
// model from its compiled coefficients, and the assembly of the model from the
// partitions' shards.  A partition is seen as the span of its first R slots
// (R its row count).
#include "core/pool/worker_pool.hpp"
#include "surrogate/model.hpp"
#include "surrogate/saturating.hpp"
#include "surrogate/symcoeff.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantor {

/// The live slots of each partition, in partition order.
using PartitionSlots = std::span<const std::span<CoeffRef>>;

/// Rewrites every slot into canonical form (simplify_coefficients).
/// Partitions by the dispatch rule (broadcast when P >= 2 equals the pool's
/// thread count T, else split); inside a partition of R slots, chunks of
/// max(1, ceil(R / T)) slots in parallel, one simplify_coefficients each.
void simplify_partitions(WorkerPool& pool, PartitionSlots partitions);

/// prune_coefficient on every slot, partitions by the dispatch rule, each
/// partition's slots in order on one worker.
void prune_partitions(WorkerPool& pool, PartitionSlots partitions, std::optional<std::uint32_t> max_frequency,
                      std::optional<double> cutoff);

/// Monomials over every slot (an empty slot counts 0), saturating at
/// 2^128 - 1; split over the pool.
u128 count_monomials(WorkerPool& pool, PartitionSlots partitions);

/// One partition's part of the model: its tape and its terms, whose slots
/// index that tape (-1 for an empty coefficient).
struct ShardEmission {
    CompiledCoeff tape;
    std::vector<ModelTerm> terms;
};

/// A partition's part of the model from its emitted weights and their
/// compiled coefficients (CoefficientCompiler), in emission order.
ShardEmission make_shard(const std::vector<double>& weights, CompiledRoots compiled);

/// The model of the shards in partition order: the tapes merged, each term's
/// slot moved by its shard's base (-1 stays -1), n_params as given.  Checks
/// for pending signals as it goes (on the thread that made the call).
SurrogateModel assemble_model(std::vector<ShardEmission> shards, std::uint64_t n_params);

}  // namespace vantor
