/*
 * Builds identity frames and recomputes a frame's identity flag and moved-row counts from its
 * rows, then instantiates Tableau for every key width.
 */
#include "core/algebra/tableau.hpp"

namespace vantor {

template <int W>
Tableau<W> Tableau<W>::identity(std::uint64_t n) {
    check_invariant(n <= PackedString<W>::kBits / 2, "tableau unit count exceeds the key width");
    Tableau t;
    t.forward.reserve(2 * n);
    for (std::uint64_t b = 0; b < 2 * n; ++b) t.forward.push_back({PackedString<W>::unit_or_zero(b), 1.0});
    // The identity is its own inverse, so both row lists start equal.
    t.inverse = t.forward;
    t.is_identity = true;
    t.moved_rows = 0;
    t.moved_inverse_rows = 0;
    return t;
}

template <int W>
void Tableau<W>::refresh_identity() noexcept {
    const auto moved = [](const std::vector<TableauRow<W>>& rows) {
        std::uint64_t m = 0;
        for (std::size_t b = 0; b < rows.size(); ++b)
            if (!(rows[b].image == PackedString<W>::unit_or_zero(b) && rows[b].phase == 1.0)) ++m;
        return m;
    };
    moved_rows = moved(forward);
    moved_inverse_rows = moved(inverse);
    // Only the forward rows decide is_identity.
    is_identity = moved_rows == 0;
}

#define VANTOR_INSTANTIATE_TABLEAU(W) template struct Tableau<W>;
VANTOR_FOR_EACH_WIDTH(VANTOR_INSTANTIATE_TABLEAU)
#undef VANTOR_INSTANTIATE_TABLEAU

}  // namespace vantor
