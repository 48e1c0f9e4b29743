/*
 * Maintains an InvertedIndex incrementally. refresh enters only the rows added since its last
 * call, appending each row to the postings of its set bits and recording the row's bit-count
 * parity in odd_rows_, then turns postings into bitsets once they hold enough rows.
 * odd_overlap_rows XORs the postings of a query's set bits together. clear and release drop back
 * to zero rows, so the next refresh starts again from row 0.
 */
#include "core/storage/inverted_index.hpp"

#include <algorithm>

#include "core/errors.hpp"

namespace vantor {

void Posting::densify(std::size_t n_words) {
    if (dense) return;
    // The words keep the capacity an earlier run gave them.
    words.assign(n_words, 0);
    for (const std::uint32_t r : rows) {
        check_invariant(r / 64 < n_words, "posting row beyond its dense words");
        words[r / 64] |= std::uint64_t{1} << (r % 64);
    }
    // Swapping with an empty vector frees the list's capacity, which clear would keep.
    std::vector<std::uint32_t>().swap(rows);
    dense = true;
}

template <int W>
void InvertedIndex<W>::refresh(const OperatorIndex<W>& index) {
    const std::uint64_t n = index.row_count();
    const std::uint64_t first = rows_indexed_;
    if (first >= n) return;
    // ceil(n / 64) words, e.g. 65 rows need 2. Dense postings and odd_rows_ are widened with zeros
    // before new rows set bits in them.
    const std::size_t n_words = static_cast<std::size_t>((n + 63) / 64);
    for (Posting& p : postings_)
        if (p.dense) p.words.resize(n_words, 0);
    odd_rows_.resize(n_words, 0);
    rows_indexed_ = n;
    for (std::uint64_t r = first; r < n; ++r) {
        const auto row = static_cast<std::uint32_t>(r);
        std::uint32_t count = 0;
        index.row_positions(row, [&](std::uint32_t p) {
            check_invariant(p < kPostings, "row position outside the postings");
            Posting& post = postings_[p];
            if (post.dense) post.words[row / 64] |= std::uint64_t{1} << (row % 64);
            else post.rows.push_back(row);
            ++count;
        });
        // The callback runs once per set bit of the row, so an odd count marks an odd bit count.
        if (count % 2 == 1) odd_rows_[row / 64] |= std::uint64_t{1} << (row % 64);
    }
    // Dense once rows x 64 >= n, e.g. 16 rows of 1000 (1024) turn dense while 15 (960) stay a
    // list.
    for (Posting& p : postings_)
        if (!p.dense && 64 * static_cast<std::uint64_t>(p.rows.size()) >= n) p.densify(n_words);
}

template <int W>
void InvertedIndex<W>::odd_overlap_rows(const Key& query, std::vector<std::uint64_t>& out) const {
    out.clear();
    out.resize(static_cast<std::size_t>((rows_indexed_ + 63) / 64), 0);
    // A row listed in k of the query's postings ends with bit k mod 2; the min bounds the dense
    // loop by both lengths.
    query.for_each_set_bit([&](std::uint64_t b) {
        const Posting& p = postings_[static_cast<std::size_t>(b)];
        if (p.dense) {
            const std::size_t m = std::min(out.size(), p.words.size());
            for (std::size_t i = 0; i < m; ++i) out[i] ^= p.words[i];
        } else {
            for (const std::uint32_t r : p.rows) out[r / 64] ^= std::uint64_t{1} << (r % 64);
        }
    });
}

template <int W>
void InvertedIndex<W>::clear() {
    for (Posting& p : postings_) {
        p.dense = false;
        p.rows.clear();
        p.words.clear();
    }
    odd_rows_.clear();
    rows_indexed_ = 0;
}

template <int W>
void InvertedIndex<W>::release() noexcept {
    for (Posting& p : postings_) {
        p.dense = false;
        empty_storage(p.rows);
        empty_storage(p.words);
    }
    empty_storage(odd_rows_);
    rows_indexed_ = 0;
}

// Explicitly instantiates the class for each width the macro lists, matching the extern
// declarations.
#define VANTOR_INSTANTIATE_INVERTEDINDEX(W) template class InvertedIndex<W>;
VANTOR_FOR_EACH_WIDTH(VANTOR_INSTANTIATE_INVERTEDINDEX)
#undef VANTOR_INSTANTIATE_INVERTEDINDEX

}  // namespace vantor
