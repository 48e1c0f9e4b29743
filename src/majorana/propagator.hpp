#pragma once
// The Majorana propagation run: how MajoranaMonomial values meet the engine's
// keys, and the run entry of the float64 (and float32) instances.  Python-free.
#include "core/engine/engine_common.hpp"
#include "core/engine/run_loop.hpp"
#include "majorana/algebra.hpp"
#include "majorana/majorana_monomial.hpp"
#include "majorana/term_sum.hpp"

namespace vantor {

/// Majorana operators in a run: n_units is the site count; site k holds
/// modes 2k and 2k + 1.
template <>
struct OperatorTraits<MajoranaAlgebra> {
    using Operator = MajoranaMonomial;
    /// One past the highest mode m acts on; modes count two per site.
    static std::uint64_t index_end(const MajoranaMonomial& m) noexcept { return m.modes.bit_length(); }
    static constexpr OperatorIndices kIndices{.name = "mode", .per_unit = 2};

    /// The key of m: mode word i is key word i.
    template <int W>
    static PackedString<W> pack(const MajoranaMonomial& m, std::uint64_t) noexcept {
        return pack_majorana_modes<W>(m.modes);
    }
    /// The canonical monomial of a key on the 2 n modes of n sites.
    template <int W>
    static MajoranaMonomial unpack(const PackedString<W>& key, std::uint64_t n_sites) {
        return unpack_majorana_key(key, 2 * n_sites);
    }
};

}  // namespace vantor

VANTOR_DECLARE_RUN(MajoranaAlgebra, double)
VANTOR_DECLARE_RUN(MajoranaAlgebra, float)
