#pragma once
// Anticommutation index of one partition: for every bit position of the key,
// the rows whose key has that bit (a posting), so that a query can XOR the
// postings of its set bits into a bitset over rows: bit r of the result is set
// exactly when row r shares an odd number of set bits with the query.  Rows
// are entered incrementally from the partition's OperatorIndex.
//
// Row bitsets use the PackedString word layout: row r is bit r % 64 of word r / 64.
#include <cstdint>
#include <span>
#include <vector>

#include "core/algebra/packed_string.hpp"
#include "core/storage/large_buffer.hpp"
#include "core/storage/operator_index.hpp"

namespace vantor {

/// The rows holding one bit position: an ascending list of row numbers while
/// few rows have the bit, a bitset over the indexed rows once many do.
struct Posting {
    bool dense = false;
    /// Sparse form: ascending row numbers.
    std::vector<std::uint32_t> rows;
    /// Dense form: bit r set when row r has the bit.
    std::vector<std::uint64_t> words;

    /// Turns a sparse posting into a dense one of `n_words` words (releasing the
    /// list); a dense posting is left as it is.
    void densify(std::size_t n_words);
};

template <int W>
class InvertedIndex {
public:
    using Key = PackedString<W>;
    static constexpr std::size_t kPostings = 64 * static_cast<std::size_t>(W);

    /// Enters rows rows_indexed() ... row_count - 1 of the index, then turns
    /// dense every sparse posting holding at least one row in 64.
    void refresh(const OperatorIndex<W>& index);
    /// out = the rows with an odd overlap with `query` (ceil(rows_indexed / 64)
    /// words; the buffer is reused between calls).
    void odd_overlap_rows(const Key& query, std::vector<std::uint64_t>& out) const;
    /// Forgets every row (postings and odd_rows emptied, their capacity kept
    /// for the rows that come next), e.g. after the partition's OperatorIndex
    /// was replaced.
    void clear();
    /// Forgets every row, as clear does, and gives the postings' pages back
    /// (empty_storage: large ones keep their capacity without pages, small
    /// ones are freed); allocates nothing.
    void release() noexcept;

    /// Bit r set when row r has an odd bit count.
    std::span<const std::uint64_t> odd_rows() const noexcept { return odd_rows_; }
    std::uint64_t rows_indexed() const noexcept { return rows_indexed_; }
    const Posting& posting(std::size_t bit) const { return postings_[bit]; }

private:
    std::vector<Posting> postings_ = std::vector<Posting>(kPostings);
    std::vector<std::uint64_t> odd_rows_;
    std::uint64_t rows_indexed_ = 0;
};

#define VANTOR_DECLARE_INVERTEDINDEX(W) extern template class InvertedIndex<W>;
VANTOR_FOR_EACH_WIDTH(VANTOR_DECLARE_INVERTEDINDEX)
#undef VANTOR_DECLARE_INVERTEDINDEX

}  // namespace vantor
