/*
 * Defines the dtype names, the out-of-line TermStore members instantiated for double and float,
 * and DtypedStore's size and float64 widening, which act on whichever TermStore the variant holds
 * through visit.
 */
#include "core/storage/store.hpp"

#include <algorithm>

namespace vantor {

// Any value other than float32 is named float64.
const char* dtype_name(Dtype d) { return d == Dtype::float32 ? "float32" : "float64"; }

std::optional<Dtype> dtype_from_name(std::string_view name) {
    if (name == "float64") return Dtype::float64;
    if (name == "float32") return Dtype::float32;
    return std::nullopt;
}

template <class C>
TermStore<C> TermStore<C>::laid_out(std::uint64_t n_units) {
    // SparseKeys(w) throws ValueError for a width beyond the limit before any field of s is set.
    TermStore s;
    const std::uint64_t w = layout_words_per_plane(n_units);
    s.keys = SparseKeys(w);
    s.words_per_plane = w;
    s.n_units = n_units;
    return s;
}

template <class C>
void TermStore<C>::push_term(std::span<const std::uint64_t> x, std::span<const std::uint64_t> z,
                             C coeff) {
    // Room for the coefficient first: after the row is in, nothing may fail.
    if (coefficients.size() == coefficients.capacity())
        coefficients.reserve(std::max<std::size_t>(4, 2 * coefficients.capacity()));
    // If keys.push throws, the size of coefficients is unchanged, so rows and coefficients stay in
    // step.
    keys.push(x, z);
    coefficients.push_back(coeff);
}

template <class C>
TermStore<C> TermStore<C>::clone() const {
    TermStore c;
    // keys.clone gives key arrays that reserve exactly their lengths.
    c.keys = keys.clone();
    c.coefficients = coefficients;
    c.words_per_plane = words_per_plane;
    c.n_units = n_units;
    return c;
}

// These explicit instantiations match the extern template declarations in the header.
template struct TermStore<double>;
template struct TermStore<float>;

std::size_t DtypedStore::size() const {
    return visit([](const auto& s) { return s.size(); });
}

TermStore<double> DtypedStore::to_f64() const {
    return visit([](const auto& s) {
        TermStore<double> out;
        out.keys = s.keys.clone();
        const std::size_t n = s.size();
        // Only the first row_count coefficients are widened; a store with fewer coefficients than
        // rows throws rather than reading past the end.
        check_invariant(s.coefficients.size() >= n, "term store is missing a coefficient");
        out.coefficients.reserve(n);
        // Each float widens to double exactly; for a double store this only copies the values.
        for (std::size_t i = 0; i < n; ++i) out.coefficients.push_back(static_cast<double>(s.coefficients[i]));
        out.words_per_plane = s.words_per_plane;
        out.n_units = s.n_units;
        return out;
    });
}

}  // namespace vantor
