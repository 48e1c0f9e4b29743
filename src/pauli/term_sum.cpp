#include "pauli/term_sum.hpp"

#include <algorithm>

namespace vantor {

std::uint32_t pauli_row_weight(std::span<const std::uint32_t> row, std::uint64_t bits_per_plane) {
    const auto mid = std::lower_bound(row.begin(), row.end(), bits_per_plane,
                                      [](std::uint32_t p, std::uint64_t b) { return p < b; });
    const auto nx = static_cast<std::uint32_t>(mid - row.begin());
    const auto nz = static_cast<std::uint32_t>(row.end() - mid);
    // Qubits present in both planes: one merge of the two ascending lists.
    std::uint32_t both = 0;
    auto x = row.begin();
    for (auto z = mid; x != mid && z != row.end();) {
        const std::uint64_t zq = *z - bits_per_plane;
        if (*x < zq) {
            ++x;
        } else if (*x > zq) {
            ++z;
        } else {
            ++both;
            ++x;
            ++z;
        }
    }
    return nx + nz - both;
}

}  // namespace vantor

VANTOR_TERM_SUM_INSTANCES(template, PauliString)
