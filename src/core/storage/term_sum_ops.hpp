#pragma once
// The value behind a Python term sum, generic over the key type (PauliString,
// MajoranaMonomial): a DtypedStore and a TermLookup from key to row number,
// with the operations that keep the two consistent.
//
// Invariants kept by every operation here: one lookup entry per row, keys
// distinct, rows in order of first arrival (only filter_rows removes rows and
// keeps the survivors' order), every stored bit below 64 * words_per_plane,
// and a store with rows is never laid out again.
//
// A key type plugs in by specialising TermKeyOps<Key>:
//   using Hash = ...;                                  // hash of the key's words
//   static std::uint64_t n_units(const Key&);          // qubits or modes
//   static std::span<const std::uint64_t> x_words(const Key&);  // first plane
//   static std::span<const std::uint64_t> z_words(const Key&);  // second plane
//   static void check_fits(const Key&, std::uint64_t w); // throws unless both
//                                                       // planes fit w words
//   static Key from_planes(std::span<const std::uint64_t> x,
//                          std::span<const std::uint64_t> z, std::uint64_t n);
//                                                       // planes come only as
//                                                       // wide as the row needs
//   static std::uint32_t row_weight(std::span<const std::uint32_t> row,
//                                   std::uint64_t bits_per_plane, std::uint64_t n);
// and optionally
//   static void relabel(Key&, std::uint64_t n);        // lays a key out for a
//                                                       // store on n units
#include "core/errors.hpp"
#include "core/storage/store.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantor {

template <class Key>
struct TermKeyOps;

/// Hash map from a term's key to its row number (keys compare by their words).
template <class Key>
using TermLookup = std::unordered_map<Key, std::uint64_t, typename TermKeyOps<Key>::Hash>;

/// The value of a term sum: its store and the lookup that indexes it.
template <class Key>
struct TermSumValue {
    DtypedStore term_store;
    TermLookup<Key> lookup;

    Dtype dtype() const { return term_store.dtype(); }
    std::size_t size() const { return term_store.size(); }
};

/// One term in transit between a term sum and an engine run.
template <class Key, class C>
struct KeyedTerm {
    Key key;
    C coefficient;
};

namespace term_sum_detail {

/// Adds (accumulate) or assigns v to k's row, appending a row for a new key.
/// The layout rule applies to a store without rows.  Any failure (a key too
/// wide for the store, a width beyond the position limit, memory) comes before
/// a change: the store and the lookup stay as they were.
template <class Key, class C>
void upsert(TermStore<C>& s, TermLookup<Key>& l, Key&& k, C v, bool accumulate) {
    using Ops = TermKeyOps<Key>;
    std::optional<TermStore<C>> relaid;
    if (s.size() == 0 && Ops::n_units(k) != s.n_units) relaid = TermStore<C>::laid_out(Ops::n_units(k));
    if (!l.empty()) {
        auto it = l.find(k);
        if (it != l.end()) {
            check_invariant(it->second < s.coefficients.size(), "term lookup row beyond the store");
            C& c = s.coefficients[static_cast<std::size_t>(it->second)];
            c = accumulate ? static_cast<C>(v + c) : v;
            return;
        }
    }
    TermStore<C>& target = relaid ? *relaid : s;
    if constexpr (requires { Ops::relabel(k, target.n_units); }) Ops::relabel(k, target.n_units);
    Ops::check_fits(k, target.words_per_plane);
    const std::uint64_t row = target.size();
    auto [it, inserted] = l.emplace(std::move(k), row);
    check_invariant(inserted, "term lookup already holds a new key");
    try {
        // Planes narrower than the store are pushed as they are: the missing
        // high words are zero.
        target.push_term(Ops::x_words(it->first), Ops::z_words(it->first), v);
    } catch (...) {
        l.erase(it);
        throw;
    }
    if (relaid) s = std::move(*relaid);
}

}  // namespace term_sum_detail

/// Adds v to the row of k (computed in C), or appends a new row.
template <class Key, class C>
void add_term(TermStore<C>& s, TermLookup<Key>& l, Key k, C v) {
    term_sum_detail::upsert(s, l, std::move(k), v, true);
}

/// Sets the coefficient of k to v, appending a row when k is absent.
template <class Key, class C>
void set_term(TermStore<C>& s, TermLookup<Key>& l, Key k, C v) {
    term_sum_detail::upsert(s, l, std::move(k), v, false);
}

/// A store laid out for n holding the terms in vector order; repeated keys
/// accumulate into the row of their first occurrence.  The vector is consumed.
template <class Key, class C>
TermStore<C> term_sum_from_terms(std::vector<KeyedTerm<Key, C>>&& terms, std::uint64_t n) {
    TermStore<C> s = TermStore<C>::laid_out(n);
    TermLookup<Key> scratch;
    scratch.reserve(terms.size());
    for (KeyedTerm<Key, C>& t : terms) add_term(s, scratch, std::move(t.key), t.coefficient);
    std::vector<KeyedTerm<Key, C>>().swap(terms);
    return s;
}

/// Indexes a store: the value (store, lookup) with one entry per row.
template <class Key>
TermSumValue<Key> build_term_lookup(DtypedStore&& d) {
    TermSumValue<Key> v{std::move(d), {}};
    v.term_store.visit([&](const auto& s) {
        const std::size_t n = s.size();
        v.lookup.reserve(n);
        std::vector<std::uint64_t> buffer;
        for (std::size_t r = 0; r < n; ++r)
            v.lookup.insert_or_assign(s.decode_term_fitted(buffer, r, TermKeyOps<Key>::from_planes), r);
    });
    return v;
}

/// An independent copy: the same rows, layout and lookup; key arrays sized to
/// their lengths.
template <class Key>
TermSumValue<Key> copy_term_sum(const TermSumValue<Key>& v) {
    DtypedStore d{v.term_store.visit([](const auto& s) {
        return std::variant<TermStore<double>, TermStore<float>>(s.clone());
    })};
    return TermSumValue<Key>{std::move(d), v.lookup};
}

/// The weight of row r of s (from its positions, without decoding the key).
template <class Key, class C>
std::uint32_t row_weight(const TermStore<C>& s, std::size_t r) {
    return TermKeyOps<Key>::row_weight(s.keys.row(r), s.keys.bits_per_plane, s.n_units);
}

/// The store without the rows for which drop(weight, coefficient) is true,
/// survivors in their order.  drop may throw; s is never changed.
template <class Key, class C, class Drop>
TermStore<C> filter_rows(const TermStore<C>& s, Drop&& drop) {
    TermStore<C> out;
    out.keys = SparseKeys(s.words_per_plane);
    out.words_per_plane = s.words_per_plane;
    out.n_units = s.n_units;
    const std::size_t n = s.size();
    check_invariant(s.coefficients.size() >= n, "term store is missing a coefficient");
    for (std::size_t r = 0; r < n; ++r) {
        const C c = s.coefficients[r];
        if (drop(row_weight<Key>(s, r), c)) continue;
        out.keys.push_positions(s.keys.row(r));
        out.coefficients.push_back(c);
    }
    return out;
}

/// Multiplies row r's coefficient by factor(weight of r), row by row in row
/// order, the factor rounded once to C and the product taken in C.  A throw
/// from factor leaves the rows before it damped and the rest unchanged.
template <class Key, class C, class Factor>
void damp_rows(TermStore<C>& s, Factor&& factor) {
    const std::size_t n = s.size();
    check_invariant(s.coefficients.size() >= n, "term store is missing a coefficient");
    for (std::size_t r = 0; r < n; ++r) {
        const C f = static_cast<C>(factor(row_weight<Key>(s, r)));
        s.coefficients[r] = s.coefficients[r] * f;
    }
}

/// Multiplies every coefficient by factor (rounded once to C; products in C).
template <class C>
void scale_coefficients(TermStore<C>& s, double factor) {
    const C f = static_cast<C>(factor);
    for (C& c : s.coefficients) c = c * f;
}

/// Sum of c^2 in row order in f64, starting from -0.0.
template <class C>
double norm_squared(const TermStore<C>& s) {
    double acc = -0.0;
    const std::size_t n = s.size();
    for (std::size_t r = 0; r < n; ++r) {
        const double d = static_cast<double>(s.coefficients[r]);
        acc += d * d;
    }
    return acc;
}

/// Adds every row of `other` (same precision, decoded with other's unit count)
/// into (s, l), in other's row order.  A failing term stops the merge; the
/// terms before it stay merged.
template <class Key, class C>
void merge_rows(TermStore<C>& s, TermLookup<Key>& l, const TermStore<C>& other) {
    const std::size_t n = other.size();
    check_invariant(other.coefficients.size() >= n, "term store is missing a coefficient");
    std::vector<std::uint64_t> buffer;
    for (std::size_t r = 0; r < n; ++r)
        add_term(s, l, other.decode_term_fitted(buffer, r, TermKeyOps<Key>::from_planes), other.coefficients[r]);
}

/// The rows as (key, f64 coefficient) in row order, through visit(key, c).
template <class Key, class F>
void for_each_term(const TermSumValue<Key>& v, F&& visit) {
    v.term_store.visit([&](const auto& s) {
        const std::size_t n = s.size();
        check_invariant(s.coefficients.size() >= n, "term store is missing a coefficient");
        std::vector<std::uint64_t> buffer;
        for (std::size_t r = 0; r < n; ++r)
            visit(s.decode_term_fitted(buffer, r, TermKeyOps<Key>::from_planes),
                  static_cast<double>(s.coefficients[r]));
    });
}

}  // namespace vantor

/// The explicit instances of the term-sum operations for one key type: use
/// VANTOR_TERM_SUM_INSTANCES(extern template, Key) in the key's header and
/// VANTOR_TERM_SUM_INSTANCES(template, Key) in one source file.
#define VANTOR_TERM_SUM_INSTANCES(KW, Key)                                                                 \
    namespace vantor {                                                                                     \
    KW void add_term<Key, double>(TermStore<double>&, TermLookup<Key>&, Key, double);                      \
    KW void add_term<Key, float>(TermStore<float>&, TermLookup<Key>&, Key, float);                         \
    KW void set_term<Key, double>(TermStore<double>&, TermLookup<Key>&, Key, double);                      \
    KW void set_term<Key, float>(TermStore<float>&, TermLookup<Key>&, Key, float);                         \
    KW TermStore<double> term_sum_from_terms<Key, double>(std::vector<KeyedTerm<Key, double>>&&,           \
                                                          std::uint64_t);                                  \
    KW TermStore<float> term_sum_from_terms<Key, float>(std::vector<KeyedTerm<Key, float>>&&,              \
                                                        std::uint64_t);                                    \
    KW TermSumValue<Key> build_term_lookup<Key>(DtypedStore&&);                                            \
    KW TermSumValue<Key> copy_term_sum<Key>(const TermSumValue<Key>&);                                     \
    KW void merge_rows<Key, double>(TermStore<double>&, TermLookup<Key>&, const TermStore<double>&);       \
    KW void merge_rows<Key, float>(TermStore<float>&, TermLookup<Key>&, const TermStore<float>&);          \
    }
