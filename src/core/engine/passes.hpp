#pragma once
// The per-layer passes over a partitioned term sum: the keep test of one
// term, truncation of a partition (built-in cutoffs or a native plug-in) with
// its rebuild, the per-layer truncation pass, and the noise passes (weight
// table, native per layer, native per term, Python per term).
//
// Noise only scales coefficients; truncation removes rows and renumbers the
// survivors densely in their old order.  One template per <Algebra, Coeff, W>,
// compiled explicitly in each algebra's engine_*.cpp (engine_instances.inl).
#include "core/engine/engine_common.hpp"
#include "core/engine/partition.hpp"
#include "core/pool/worker_pool.hpp"
#include "core/policy/noise.hpp"
#include "core/policy/truncators.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantor {

/// Most terms handed to a native plug-in's batch entry in one call.
inline constexpr std::size_t kPluginBatch = 1024;

template <class Algebra, class Coeff, int W>
struct LayerPasses {
    using Key = PackedString<W>;
    using Part = Partition<Coeff, W>;

    /// Keep test of one term (truncation_verdict on its key, weight and
    /// |coefficient|): true when kept.
    static bool passes_truncation(const ResolvedTruncation& truncation, LayerContext layer, const Key& key,
                                  Coeff coefficient, std::uint64_t n_units);

    /// Drops the rows that passes_truncation refuses and rebuilds the
    /// partition (survivors renumbered in their old order; inverted index and
    /// claim lists reset).  Rows removed, or the ceiling with the partition
    /// unchanged.
    static RowCount truncate_partition(Part& partition, const ResolvedTruncation& truncation, LayerContext layer,
                                       std::uint64_t n_units);
    /// The same with the native truncator's decisions, gathered first in
    /// batches of at most 1024 (per-term calls for a batch the batch entry does
    /// not handle).  An empty partition is left as it is.
    static RowCount truncate_partition_native(Part& partition, const NativeTruncatorOps& truncator,
                                              LayerContext layer);
    /// The per-layer truncation pass over all partitions (broadcast or split):
    /// native truncation when a native truncator is set, built-in otherwise.
    /// Total rows removed, or the ceiling.
    static RowCount truncate_partitions(WorkerPool& pool, std::span<Part> partitions,
                                        const ResolvedTruncation& truncation, LayerContext layer,
                                        std::uint64_t n_units);

    /// Multiplies every coefficient by table[min(weight, len - 1)] (the factor
    /// rounded to Coeff first).  Serves the run's fixed table and the layer table.
    static void apply_noise_table(Part& partition, std::span<const double> table);
    /// Multiplies every coefficient by the native plug-in's factor for its
    /// term, asked in batches of at most 1024.
    static void apply_native_noise(Part& partition, const NativeNoiseOps& noise, LayerContext layer);
    /// Multiplies every coefficient by the Python noise object's factor for
    /// its term: one hold of the interpreter lock for the whole pass,
    /// partitions and rows in order, on the calling thread.  The callback's
    /// error ends the pass and propagates unchanged.
    static void apply_python_noise(std::span<Part> partitions, TermNoiseCallback& noise, std::uint64_t n_units);

    /// The noise step of a layer by the noise variant (the layer table of a
    /// NativePerLayer plug-in is refilled into `layer_table` first).
    static void apply_noise(WorkerPool& pool, std::span<Part> partitions, const ResolvedNoise& noise,
                            std::vector<double>& layer_table, LayerContext layer, std::uint64_t n_units);

    /// The passes at the start of a layer (`layer` its position): without
    /// noise nothing; otherwise the noise step and then, when a cutoff or
    /// native truncator is set, the truncation pass.  The ceiling outcome of
    /// the truncation pass, or rows removed.
    static RowCount apply_layer_passes(WorkerPool& pool, std::span<Part> partitions,
                                       const std::optional<ResolvedNoise>& noise, std::vector<double>& layer_table,
                                       const ResolvedTruncation& truncation, LayerContext layer,
                                       std::uint64_t n_units);
};

}  // namespace vantor
