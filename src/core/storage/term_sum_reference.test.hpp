#pragma once
// The one-by-one build of a store, for tests: every term entered through
// add_term, so that the bulk paths (the block writer, export, indexing) can
// be compared with it.
#include "core/storage/large_buffer.test.hpp"
#include "core/storage/term_sum_ops.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vantor {

/// A store laid out for n holding the terms in vector order; repeated keys
/// accumulate into the row of their first occurrence.  The vector is consumed.
template <class Key, class C>
TermStore<C> term_sum_from_terms(std::vector<KeyedTerm<Key, C>>&& terms, std::uint64_t n) {
    TermStore<C> s = TermStore<C>::laid_out(n);
    TermRowTable scratch;
    scratch.reserve(terms.size());
    for (KeyedTerm<Key, C>& t : terms) add_term(s, scratch, std::move(t.key), t.coefficient);
    std::vector<KeyedTerm<Key, C>>().swap(terms);
    return s;
}

/// A store laid out for n written by TermStoreWriter: block b appends the
/// terms first[b] ... first[b + 1] - 1 in order (first ascending from 0 to
/// the term count), then `run` places the blocks.  With `hashes`, the
/// writer keeps the row tags and they go there.
template <class Key, class C>
TermStore<C> written_in_blocks(std::vector<KeyedTerm<Key, C>> terms, std::uint64_t n,
                               std::span<const std::uint64_t> first, const RangeRunner& run = run_ranges_inline,
                               OverwritableVector<std::uint32_t>* hashes = nullptr) {
    using Writer = TermStoreWriter<Key, C>;
    Writer writer(n, terms.size(), /*keep_hashes=*/hashes != nullptr);
    std::vector<typename Writer::Block> blocks(first.size() - 1);
    for (std::size_t b = 0; b < blocks.size(); ++b)
        for (std::uint64_t i = first[b]; i < first[b + 1]; ++i)
            writer.append_row(i, terms[i].key, terms[i].coefficient, blocks[b]);
    writer.place_blocks(blocks, first, run);
    for (const typename Writer::Block& b : blocks) check_invariant(b.capacity() == 0, "a placed block kept memory");
    if (hashes) *hashes = writer.take_hash32s();
    return std::move(writer).finish();
}

}  // namespace vantor
