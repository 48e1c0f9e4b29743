#pragma once
// The one-by-one build of a store, for tests: every term entered through
// add_term, so that the bulk paths (export, indexing) can be compared with it.
#include "core/storage/term_sum_ops.hpp"

#include <cstdint>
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

}  // namespace vantor
