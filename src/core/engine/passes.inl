#pragma once
// Bodies of the per-layer passes (passes.hpp).  Included only by the instance
// translation units and by tests.
#include "core/engine/partition_dispatch.hpp"
#include "core/engine/passes.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

namespace vantor {

/// Rebuilds a partition from the rows keep(j, key, coefficient) accepts, in
/// ascending order: a fresh index with the same inline capacity, presized for
/// the old row count, and a fresh coefficient list; then the inverted index
/// is cleared and the claim lists emptied.  Rows removed, or the ceiling with
/// the partition exactly as it was.
template <class Coeff, int W, class Keep>
RowCount rebuild_partition(Partition<Coeff, W>& p, Keep&& keep) {
    const std::uint64_t n = p.index.row_count();
    check_invariant(p.coeffs.size() >= n, "partition holds fewer coefficients than rows");
    OperatorIndex<W> fresh(p.index.inline_positions());
    fresh.reserve_rows(n);
    std::vector<Coeff> kept;
    kept.reserve(p.coeffs.size());
    for (std::uint64_t j = 0; j < n; ++j) {
        const PackedString<W> key = p.index.row_string(static_cast<TermIndex>(j));
        const Coeff& c = p.coeffs[j];
        if (!keep(j, key, c)) continue;
        const auto row = fresh.push_row(key);
        if (!row) return RowCount::ceiling_reached();
        fresh.insert_slot(*row, packed_hash(key));
        kept.push_back(c);
    }
    p.index = std::move(fresh);
    p.coeffs = std::move(kept);
    p.inverted.clear();
    p.claim_slot.clear();
    p.declined_rows.clear();
    p.declined_coeffs.clear();
    p.claimed_rows.clear();
    return RowCount::ok(n - p.index.row_count());
}

namespace passes_detail {

/// Scratch of one native plug-in pass over a partition: keys and weights of
/// up to min(rows, 1024) terms, zero-filled once and reused by every batch.
template <class Algebra, int W>
struct PluginBatch {
    std::vector<std::uint64_t> words;
    std::vector<std::uint32_t> weights;

    explicit PluginBatch(std::size_t capacity)
        : words(capacity * static_cast<std::size_t>(W), 0), weights(capacity, 0) {}

    /// Fills terms 0 ... m-1 from rows first ... first+m-1 of the partition.
    template <class Part>
    void gather(const Part& p, std::uint64_t first, std::size_t m) {
        for (std::size_t i = 0; i < m; ++i) {
            const PackedString<W> key = p.index.row_string(static_cast<TermIndex>(first + i));
            std::copy(key.words.begin(), key.words.end(), words.begin() + static_cast<std::ptrdiff_t>(i * W));
            weights[i] = Algebra::weight(key, p.n_units);
        }
    }
    std::span<const std::uint64_t> words_of(std::size_t m) const { return {words.data(), m * W}; }
    std::span<const std::uint32_t> weights_of(std::size_t m) const { return {weights.data(), m}; }
};

/// Calls batch(first, m) for consecutive batches of at most min(n, 1024) rows.
template <class F>
void for_each_batch(std::uint64_t n, std::size_t capacity, F&& batch) {
    for (std::uint64_t s = 0; s < n;) {
        const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n - s, capacity));
        batch(s, m);
        s += m;
    }
}

}  // namespace passes_detail

template <class Algebra, class Coeff, int W>
bool LayerPasses<Algebra, Coeff, W>::passes_truncation(const ResolvedTruncation& t, LayerContext layer, const Key& key,
                                                       Coeff coefficient, std::uint64_t n_units) {
    return truncation_verdict(t, layer, Algebra::kBasisKind, key.words, n_units, CoeffRules<Coeff>::magnitude(coefficient),
                              [&] { return Algebra::weight(key, n_units); }) == KeepVerdict::Keep;
}

template <class Algebra, class Coeff, int W>
RowCount LayerPasses<Algebra, Coeff, W>::truncate_partition(Part& p, const ResolvedTruncation& t,
                                                            LayerContext layer, std::uint64_t n_units) {
    return rebuild_partition(p, [&](std::uint64_t, const Key& key, Coeff c) {
        return passes_truncation(t, layer, key, c, n_units);
    });
}

template <class Algebra, class Coeff, int W>
RowCount LayerPasses<Algebra, Coeff, W>::truncate_partition_native(Part& p, const NativeTruncatorOps& truncator,
                                                                   LayerContext layer) {
    const std::uint64_t n = p.index.row_count();
    if (n == 0) return RowCount::ok(0);
    check_invariant(p.coeffs.size() >= n, "partition holds fewer coefficients than rows");
    const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(n, kPluginBatch));
    passes_detail::PluginBatch<Algebra, W> batch(capacity);
    std::vector<double> magnitudes(capacity, 0.0);
    std::vector<unsigned char> keep_mask(static_cast<std::size_t>(n), 0);
    const std::uint32_t units = static_cast<std::uint32_t>(p.n_units);

    passes_detail::for_each_batch(n, capacity, [&](std::uint64_t first, std::size_t m) {
        batch.gather(p, first, m);
        for (std::size_t i = 0; i < m; ++i) magnitudes[i] = CoeffRules<Coeff>::magnitude(p.coeffs[first + i]);
        truncator.keep_batch(Algebra::kBasisKind, batch.words_of(m), W, batch.weights_of(m), units,
                             {magnitudes.data(), m}, layer.index, layer.n_layers,
                             {keep_mask.data() + static_cast<std::size_t>(first), m});
    });
    return rebuild_partition(p, [&](std::uint64_t j, const Key&, Coeff) { return keep_mask[j] != 0; });
}

template <class Algebra, class Coeff, int W>
RowCount LayerPasses<Algebra, Coeff, W>::truncate_partitions(WorkerPool& pool, std::span<Part> partitions,
                                                             const ResolvedTruncation& t, LayerContext layer,
                                                             std::uint64_t n_units) {
    return gather_partition_counts(
        pool, partitions.size(),
        [&](std::size_t i) {
            if (t.native) return truncate_partition_native(partitions[i], *t.native, layer);
            return truncate_partition(partitions[i], t, layer, n_units);
        },
        total_rows<Coeff, W>(partitions));
}

template <class Algebra, class Coeff, int W>
void LayerPasses<Algebra, Coeff, W>::apply_noise_table(Part& p, std::span<const double> table) {
    check_invariant(!table.empty(), "a noise table without entries");
    const std::uint64_t n = p.index.row_count();
    check_invariant(p.coeffs.size() >= n, "partition holds fewer coefficients than rows");
    const std::uint64_t last = table.size() - 1;
    for (std::uint64_t r = 0; r < n; ++r) {
        const std::uint32_t w = Algebra::weight(p.index.row_string(static_cast<TermIndex>(r)), p.n_units);
        const double f = table[static_cast<std::size_t>(std::min<std::uint64_t>(w, last))];
        p.coeffs[r] = CoeffRules<Coeff>::factor(f) * p.coeffs[r];
    }
}

template <class Algebra, class Coeff, int W>
void LayerPasses<Algebra, Coeff, W>::apply_native_noise(Part& p, const NativeNoiseOps& noise,
                                                        LayerContext layer) {
    const std::uint64_t n = p.index.row_count();
    if (n == 0) return;
    check_invariant(p.coeffs.size() >= n, "partition holds fewer coefficients than rows");
    const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(n, kPluginBatch));
    passes_detail::PluginBatch<Algebra, W> batch(capacity);
    std::vector<double> factors(capacity, 0.0);
    const std::uint32_t units = static_cast<std::uint32_t>(p.n_units);
    passes_detail::for_each_batch(n, capacity, [&](std::uint64_t first, std::size_t m) {
        batch.gather(p, first, m);
        noise.factor_batch(Algebra::kBasisKind, batch.words_of(m), W, batch.weights_of(m), units, layer.index,
                           layer.n_layers, {factors.data(), m});
        for (std::size_t k = 0; k < m; ++k)
            p.coeffs[first + k] = p.coeffs[first + k] * CoeffRules<Coeff>::factor(factors[k]);
    });
}

template <class Algebra, class Coeff, int W>
void LayerPasses<Algebra, Coeff, W>::apply_python_noise(std::span<Part> partitions, TermNoiseCallback& noise,
                                                        std::uint64_t n_units) {
    noise.run_locked([&] {
        for (Part& p : partitions) {
            const std::uint64_t n = p.index.row_count();
            check_invariant(p.coeffs.size() >= n, "partition holds fewer coefficients than rows");
            for (std::uint64_t r = 0; r < n; ++r) {
                const Key key = p.index.row_string(static_cast<TermIndex>(r));
                const double v = noise.factor(Algebra::kBasisKind, key.words, n_units, Algebra::weight(key, p.n_units));
                p.coeffs[r] = CoeffRules<Coeff>::factor(v) * p.coeffs[r];
            }
        }
    });
}

template <class Algebra, class Coeff, int W>
void LayerPasses<Algebra, Coeff, W>::apply_noise(WorkerPool& pool, std::span<Part> partitions,
                                                 const ResolvedNoise& noise, std::vector<double>& layer_table,
                                                 LayerContext layer, std::uint64_t n_units) {
    const std::uint64_t rows = total_rows<Coeff, W>(partitions);
    std::visit(
        [&](const auto& variant) {
            using V = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<V, WeightTable>) {
                const std::span<const double> table = variant.factors;
                for_each_partition_task(
                    pool, partitions.size(), [&](std::size_t i) { apply_noise_table(partitions[i], table); }, rows);
            } else if constexpr (std::is_same_v<V, NativePerLayer>) {
                fill_native_weight_table(*variant.ops, Algebra::kBasisKind, n_units, layer.index, layer.n_layers,
                                         layer_table);
                const std::span<const double> table = layer_table;
                for_each_partition_task(
                    pool, partitions.size(), [&](std::size_t i) { apply_noise_table(partitions[i], table); }, rows);
            } else if constexpr (std::is_same_v<V, NativePerTerm>) {
                for_each_partition_task(
                    pool, partitions.size(),
                    [&](std::size_t i) { apply_native_noise(partitions[i], *variant.ops, layer); }, rows);
            } else {
                apply_python_noise(partitions, *variant.callback, n_units);
            }
        },
        noise);
}

template <class Algebra, class Coeff, int W>
RowCount LayerPasses<Algebra, Coeff, W>::apply_layer_passes(WorkerPool& pool, std::span<Part> partitions,
                                                            const std::optional<ResolvedNoise>& noise,
                                                            std::vector<double>& layer_table,
                                                            const ResolvedTruncation& truncation,
                                                            LayerContext layer, std::uint64_t n_units) {
    if (!noise) return RowCount::ok(0);
    apply_noise(pool, partitions, *noise, layer_table, layer, n_units);
    if (!truncation.truncates()) return RowCount::ok(0);
    return truncate_partitions(pool, partitions, truncation, layer, n_units);
}

}  // namespace vantor
