#pragma once
// The term store behind the Python term sums: sparse key rows plus one
// coefficient per row, float64 or float32.  Keys have two planes: x and z for
// Pauli terms, the mode mask and the parity prefix for Majorana terms.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/storage/sparse.hpp"

namespace vantor {

/// Coefficient precision of a term sum; the tag values are part of the interface.
enum class Dtype : std::uint32_t { float64 = 0, float32 = 1 };

/// "float64" or "float32".
const char* dtype_name(Dtype d);
/// The dtype named exactly "float64" or "float32", or nothing.
std::optional<Dtype> dtype_from_name(std::string_view name);

/// Terms of a store as (key, f64 coefficient) pairs in row order.  Keys are
/// unique by the store's invariant, so this serves as the key -> value map;
/// its order is the row order and the same in every process.
template <class Key>
using TermMap = std::vector<std::pair<Key, double>>;

/// Keys, coefficients and layout of one term sum.  C is double or float.
template <class C>
struct TermStore {
    SparseKeys keys;
    /// One coefficient per row, in row order.
    OverwritableVector<C> coefficients;
    std::uint64_t words_per_plane = 1;
    /// Qubits (Pauli) or modes (Majorana); every decoded key gets this count.
    std::uint64_t n_units = 0;

    /// An empty store laid out for n units (width by layout_words_per_plane);
    /// throws ValueError when the width is beyond the position limit.
    static TermStore laid_out(std::uint64_t n_units);

    std::size_t size() const { return keys.row_count(); }
    /// Appends one row from its two planes and its coefficient.
    void push_term(std::span<const std::uint64_t> x, std::span<const std::uint64_t> z, C coeff);
    /// Independent copy; the key arrays reserve exactly their lengths.
    TermStore clone() const;

    /// Decodes row i into `buffer` (at least 2 * words_per_plane words: x plane,
    /// then z plane) and returns from_planes(x, z, n_units), the algebra's key.
    template <class FromPlanes>
    auto decode_term(std::span<std::uint64_t> buffer, std::size_t i, FromPlanes&& from_planes) const {
        const std::size_t w = static_cast<std::size_t>(words_per_plane);
        check_invariant(buffer.size() / 2 >= w, "decode buffer must hold both planes");
        auto x = buffer.subspan(0, w);
        auto z = buffer.subspan(w, w);
        keys.decode_row(i, x, z);
        return from_planes(std::span<const std::uint64_t>(x), std::span<const std::uint64_t>(z),
                           n_units);
    }

    /// As decode_term, with each plane only as wide as row i needs
    /// (row_plane_words), `buffer` grown to fit: for a from_planes that drops
    /// trailing zero words the key is the same, while a narrow row of a wide
    /// store costs its own words rather than the store's width.
    template <class FromPlanes>
    auto decode_term_fitted(std::vector<std::uint64_t>& buffer, std::size_t i, FromPlanes&& from_planes) const {
        const auto [xw, zw] = keys.row_plane_words(i);
        const std::size_t wx = static_cast<std::size_t>(xw), wz = static_cast<std::size_t>(zw);
        if (buffer.size() < wx + wz) buffer.resize(wx + wz);
        const std::span<std::uint64_t> x(buffer.data(), wx), z(buffer.data() + wx, wz);
        keys.decode_row(i, x, z);
        return from_planes(std::span<const std::uint64_t>(x), std::span<const std::uint64_t>(z),
                           n_units);
    }
};

/// The store's terms with coefficients widened to f64, in row order.  from_planes
/// (x words, z words, n_units) builds the key (PauliString or MajoranaMonomial).
template <class C, class FromPlanes>
auto to_map(const TermStore<C>& s, FromPlanes&& from_planes) {
    using Key = std::decay_t<std::invoke_result_t<FromPlanes&, std::span<const std::uint64_t>,
                                                  std::span<const std::uint64_t>, std::uint64_t>>;
    TermMap<Key> out;
    const std::size_t n = s.size();
    out.reserve(n);
    std::vector<std::uint64_t> buffer(2 * static_cast<std::size_t>(s.words_per_plane), 0);
    for (std::size_t i = 0; i < n; ++i) {
        check_invariant(i < s.coefficients.size(), "term store is missing a coefficient");
        out.emplace_back(s.decode_term(buffer, i, from_planes),
                         static_cast<double>(s.coefficients[i]));
    }
    return out;
}

/// A term store of either precision, tagged by its dtype.
struct DtypedStore {
    std::variant<TermStore<double>, TermStore<float>> store;

    Dtype dtype() const { return static_cast<Dtype>(store.index()); }
    /// A float64 copy (float32 coefficients widened exactly).
    TermStore<double> to_f64() const;
    std::size_t size() const;
    /// f(store) with the TermStore of the held precision.
    template <class F>
    decltype(auto) visit(F&& f) { return std::visit(std::forward<F>(f), store); }
    template <class F>
    decltype(auto) visit(F&& f) const { return std::visit(std::forward<F>(f), store); }
};

extern template struct TermStore<double>;
extern template struct TermStore<float>;

}  // namespace vantor
