#pragma once
// The passes that read a run's evolved term sum at its end: the export of the
// terms through the Clifford frame, the expectation value on the reference
// state (plain while the frame is the identity, framed otherwise), the count of
// terms below the coefficient cutoff and the resident key estimate.
//
// Reductions over partitions are a fixed halving tree (first floor(P/2)
// partitions left, the rest right, left + right) down to single partitions;
// each partition sums its rows in row order from -0.0.  The result therefore
// depends on the partition contents and P only, never on scheduling.
//
// One template serves both algebras (through Algebra::reference_value and the
// algebra's frame product), both coefficient types (coefficients widened to
// float64 before any arithmetic, exported coefficients kept in Coeff) and
// every key width.
#include "core/algebra/tableau.hpp"
#include "core/engine/engine_common.hpp"
#include "core/engine/partition.hpp"
#include "core/pool/worker_pool.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace vantor {

/// One exported row: its key as the frame maps it and its coefficient times
/// the frame's sign (in the run's coefficient type).
template <class Coeff, int W>
struct ResultRow {
    PackedString<W> key;
    Coeff coefficient;
};

/// FrameProduct<Algebra>::PlaneMap<W> where the algebra has one, else nothing.
template <class Algebra, int W>
struct PlaneMapType {
    using type = std::monostate;
};
template <class Algebra, int W>
    requires FrameProduct<Algebra>::kPlaneMap
struct PlaneMapType<Algebra, W> {
    using type = typename FrameProduct<Algebra>::template PlaneMap<W>;
};
template <class Algebra, int W>
using PlaneMapOf = typename PlaneMapType<Algebra, W>::type;

/// The mean set bits of a key among the first rows of each partition: what
/// the readouts judge their bit-sliced forms by.
template <class Coeff, int W>
double sampled_key_bits(std::span<const Partition<Coeff, W>> partitions) {
    constexpr std::uint64_t kSample = 256;
    std::uint64_t keys = 0, bits = 0;
    for (const Partition<Coeff, W>& p : partitions) {
        const std::uint64_t rows = std::min(kSample, p.index.row_count());
        for (std::uint64_t r = 0; r < rows; ++r)
            p.index.row_positions(static_cast<TermIndex>(r), [&](std::uint32_t) { ++bits; });
        keys += rows;
    }
    return keys == 0 ? 0.0 : static_cast<double>(bits) / static_cast<double>(keys);
}

/// Whether PlaneMapOf<Algebra, W> maps keys a batch at a time (map_batch).
template <class Algebra, int W>
inline constexpr bool kPlaneMapBatches = [] {
    if constexpr (requires { PlaneMapOf<Algebra, W>::kBatches; }) return PlaneMapOf<Algebra, W>::kBatches;
    else return false;
}();

/// A row as the export gives it: its key carried through the frame (as it
/// stands for the identity frame).  Reads the frame only; one mapper serves
/// any number of threads at once.
template <class Algebra, class Coeff, int W>
class ResultRowMapper {
public:
    using Part = Partition<Coeff, W>;

    /// Whether the algebra maps keys straight into a term store's planes
    /// (FrameProduct<Algebra>::PlaneMap): map_planes then exists.
    static constexpr bool kMapsToPlanes = FrameProduct<Algebra>::kPlaneMap;
    /// Whether map_batch exists (a plane map with batches).
    static constexpr bool kBatches = kPlaneMapBatches<Algebra, W>;

    /// For rows of n_units units; `rows`, the rows it is to map, sizes the
    /// tables of map_planes.
    explicit ResultRowMapper(const Tableau<W>& frame, std::uint64_t n_units = 0, std::uint64_t rows = 0)
        : frame_(frame) {
        if (!frame.is_identity) {
            forward_ = frame.template forward_rows<Algebra>();
            entries_ = frame_entries<Algebra, W>(forward_);
        }
        if constexpr (kMapsToPlanes) {
            if (frame.is_identity || entries_)
                planes_.emplace(entries_ ? std::span<const FrameEntry<W>>(*entries_) : std::span<const FrameEntry<W>>(),
                                n_units, PlaneMapOf<Algebra, W>::chunk_bits_for(rows), frame.is_identity);
        }
    }

    /// Row r of p (r below its row count).
    ResultRow<Coeff, W> map(const Part& p, std::uint64_t r) const {
        check_invariant(r < p.coeffs.size(), "partition holds fewer coefficients than rows");
        const Coeff c = p.coeffs[static_cast<std::size_t>(r)];
        const OperatorIndex<W>& index = p.index;
        if (frame_.is_identity) return ResultRow<Coeff, W>{index.row_string(static_cast<TermIndex>(r)), c};
        const FrameImage<W> m =
            entries_ ? map_through_entries<Algebra, W>(
                           *entries_, [&](auto&& f) { index.row_positions(static_cast<TermIndex>(r), f); })
                     : Tableau<W>::template apply<Algebra>(forward_, index.row_string(static_cast<TermIndex>(r)));
        // The sign is exactly +1 or -1, so the product is c or -c in Coeff.
        return ResultRow<Coeff, W>{m.image, static_cast<Coeff>(m.sign) * c};
    }

    /// Row r of p as the planes of a term store on n_units units (x and z,
    /// the algebra's plane words each) and its coefficient: the planes of
    /// map's key, its coefficient.
    [[gnu::always_inline]] Coeff map_planes(const Part& p, std::uint64_t r, std::uint64_t* x, std::uint64_t* z) const
        requires kMapsToPlanes
    {
        check_invariant(r < p.coeffs.size(), "partition holds fewer coefficients than rows");
        const Coeff c = p.coeffs[static_cast<std::size_t>(r)];
        const auto bits = [&](auto&& f) { p.index.row_positions(static_cast<TermIndex>(r), f); };
        if (planes_) return static_cast<Coeff>(planes_->map_bits(bits, x, z)) * c;
        // Rows only apply reads (no run's frame holds them).
        const FrameImage<W> m =
            Tableau<W>::template apply<Algebra>(forward_, p.index.row_string(static_cast<TermIndex>(r)));
        PlaneMapOf<Algebra, W>({}, p.n_units, 1, true).map(m.image, x, z);
        return static_cast<Coeff>(m.sign) * c;
    }

    /// Whether map_batch serves this frame for keys of about mean_bits set
    /// bits (the plane map's own judgement; never for the identity frame).
    bool batches(double mean_bits) const {
        if constexpr (kBatches) return planes_ && planes_->batch_pays(mean_bits);
        return false;
    }
    /// map_planes of rows r0 ... r0 + count - 1 of p (count at most the plane
    /// map's kBatchRows) at once: row r0 + i's planes into x[i] and z[i], its
    /// coefficient into c[i].  Only where batches says so.
    template <std::size_t kWords>
    void map_batch(const Part& p, std::uint64_t r0, std::size_t count, std::uint64_t (*x)[kWords],
                   std::uint64_t (*z)[kWords], Coeff* c) const
        requires kBatches
    {
        check_invariant(r0 + count <= p.coeffs.size(), "partition holds fewer coefficients than rows");
        const std::uint64_t negative = planes_->map_batch(
            count, [&](std::size_t i, auto&& f) { p.index.row_positions(static_cast<TermIndex>(r0 + i), f); }, x, z);
        for (std::size_t i = 0; i < count; ++i) {
            // The same product as map_planes: the sign as a Coeff times c.
            const double sign = ((negative >> i) & 1U) != 0 ? -1.0 : 1.0;
            c[i] = static_cast<Coeff>(sign) * p.coeffs[static_cast<std::size_t>(r0 + i)];
        }
    }

private:
    const Tableau<W>& frame_;
    /// The frame's forward rows, and the same ready for mapping (none for the
    /// identity frame and for rows only apply reads).
    std::vector<TableauRow<W>> forward_;
    std::optional<std::vector<FrameEntry<W>>> entries_;
    /// map_planes' map, where the algebra has one (none for rows only apply reads).
    std::optional<PlaneMapOf<Algebra, W>> planes_;
};

template <class Algebra, class Coeff, int W>
struct ResultPasses {
    using Key = PackedString<W>;
    using Part = Partition<Coeff, W>;

    /// Sum over every row of c * v(key), v the algebra's value on the state
    /// words (qubit or site q = bit q mod 64 of word q / 64; missing words 0),
    /// over each partition's n_units.  For an identity frame.
    static double expectation_with_diag_state(WorkerPool& pool, std::span<const Part> partitions,
                                              std::span<const std::uint64_t> state);
    /// Sum over every row of (sign * c) * v(image), (image, sign) the row's key
    /// carried through the frame's forward rows; v over n_units units.
    static double framed_expectation_with_diag_state(WorkerPool& pool, std::span<const Part> partitions,
                                                     const Tableau<W>& frame, std::uint64_t n_units,
                                                     std::span<const std::uint64_t> state);
    /// Rows with cutoff > |c| (strict; a NaN magnitude or cutoff never counts).
    static std::uint64_t count_terms_below_cutoff(WorkerPool& pool, std::span<const Part> partitions,
                                                  double cutoff);
    /// The resident key estimate: OperatorIndex::key_bytes summed over the partitions.
    static std::uint64_t sparse_key_bytes(std::span<const Part> partitions);
};

}  // namespace vantor
