#pragma once
// One shard of a run's term sum: its key rows, one coefficient per row, its
// anticommutation index, the scan's scratch, the claim state of the current
// rotation and the partition's counters.  Every key lives in exactly one
// partition, its home partition (home_partition of its packed_hash).
#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/engine/coeff_ops.hpp"
#include "core/storage/inverted_index.hpp"
#include "core/storage/large_buffer.hpp"
#include "core/storage/operator_index.hpp"

namespace vantor {

/// claim_slot entry of a row that declined no branch in the current rotation.
inline constexpr std::uint32_t kNoClaim = 0xffffffffU;

/// Cache-line aligned: each partition's counters and array ends are written
/// by its own task only, and the next partition's never share their lines.
template <class Coeff, int W>
struct alignas(64) Partition {
    /// The rows; row numbers index coeffs.
    OperatorIndex<W> index;
    /// Entry r is the coefficient of row r.
    std::vector<Coeff> coeffs;
    /// Which rows anticommute with a query key.
    InvertedIndex<W> inverted;
    /// Scan scratch: bit r set when row r anticommutes with the gate's generator.
    std::vector<std::uint64_t> candidate_bits;
    /// Per row: position of its declined branch in declined_rows, 0xffffffff for none.
    std::vector<std::uint32_t> claim_slot;
    /// Rows whose branch the current scan declined, in scan order.
    std::vector<std::uint32_t> declined_rows;
    /// The declined branch coefficients, parallel to declined_rows.
    std::vector<Coeff> declined_coeffs;
    /// Rows holding a declined branch that received a routed branch.
    std::vector<std::uint32_t> claimed_rows;
    /// Branches routed out of this partition (scan emissions plus revivals).
    std::uint64_t emitted = 0;
    /// Routed rows received whose key already existed here.
    std::uint64_t exchange_hits = 0;
    /// Candidate rows processed by the scans.
    std::uint64_t visited = 0;
    /// Branches declined by the scans.
    std::uint64_t declined = 0;
    /// Sum of |b| over the declined branches that were not claimed, over the run.
    double discarded_l1 = 0.0;
    /// Largest unclaimed declined |b| of the latest absorb phase (0.0 for none).
    double discarded_max = 0.0;
    /// The run's unit count: qubits (Pauli) or sites (Majorana).
    std::uint64_t n_units = 0;
    /// Set by every scan: a coefficient cutoff is in force and no native truncator.
    bool cutoff_only = false;
    /// The most rows a merge left in this partition, over every run its memory
    /// served (recycle keeps it): rows past it are growth into fresh memory.
    std::uint64_t rows_held = 0;

    Partition() = default;
    /// An empty partition whose index holds `inline_positions` positions inline.
    Partition(std::uint64_t inline_positions, std::uint64_t units) : index(inline_positions), n_units(units) {}

    /// Gives back the pages of what a run's last read (the export) does not
    /// read: the anticommutation index, the scan and claim scratch (large
    /// arrays keep their capacities without pages, empty_storage) and the
    /// slot table (a mapped one keeps its length without pages,
    /// OperatorIndex::release_slots).
    void release_scratch() noexcept {
        inverted.release();
        empty_storage(candidate_bits);
        empty_storage(claim_slot);
        empty_storage(declined_rows);
        empty_storage(declined_coeffs);
        empty_storage(claimed_rows);
        index.release_slots();
    }
    /// After the export read the last row: every page goes; the index's
    /// mapped arrays and the large arrays keep their capacities without
    /// pages (OperatorIndex::release_rows, empty_storage), so that between
    /// calls the partition holds address space only and the next run of its
    /// shape (after recycle) grows neither its rows nor its table.
    void release_rows() noexcept {
        release_scratch();
        index.release_rows();
        empty_storage(coeffs);
        // Its rows' pages are gone: every row of the next run is growth.
        rows_held = 0;
    }
    /// Empties the partition into what Partition(inline_positions, units)
    /// makes, keeping the memory of its arrays (and rows_held) for the next run.
    void recycle(std::uint64_t inline_positions, std::uint64_t units) {
        index.reset(inline_positions);
        coeffs.clear();
        inverted.clear();
        candidate_bits.clear();
        claim_slot.clear();
        declined_rows.clear();
        declined_coeffs.clear();
        claimed_rows.clear();
        emitted = exchange_hits = visited = declined = 0;
        discarded_l1 = discarded_max = 0.0;
        n_units = units;
        cutoff_only = false;
    }
};

/// The run's partitions: max(1, count) empty partitions in one array.
template <class Coeff, int W>
std::vector<Partition<Coeff, W>> make_partitions(std::size_t count, std::uint64_t inline_positions,
                                                 std::uint64_t n_units) {
    std::vector<Partition<Coeff, W>> out;
    out.reserve(std::max<std::size_t>(count, 1));
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) out.emplace_back(inline_positions, n_units);
    return out;
}

/// The rows of all partitions together.
template <class Coeff, int W>
std::uint64_t total_rows(std::span<const Partition<Coeff, W>> partitions) noexcept {
    std::uint64_t n = 0;
    for (const Partition<Coeff, W>& p : partitions) n += p.index.row_count();
    return n;
}

/// Ingest of one term: adds c to the row holding `key` in its home partition,
/// or appends a new row with its slot and coefficient there.  False at the
/// TermIndex ceiling, with nothing changed.
template <class Coeff, int W>
bool ingest_term(std::span<Partition<Coeff, W>> partitions, const PackedString<W>& key, Coeff c) {
    const std::uint64_t h = packed_hash(key);
    Partition<Coeff, W>& p = partitions[home_partition(h, static_cast<std::uint32_t>(partitions.size()))];
    if (const auto r = p.index.find(key, h)) {
        CoeffOps<Coeff>::join(p.coeffs[*r], std::move(c));
        return true;
    }
    const auto r = p.index.push_row(key);
    if (!r) return false;
    p.index.insert_slot(*r, h);
    p.coeffs.push_back(std::move(c));
    return true;
}

}  // namespace vantor
