/*
 * Computes the qubit weight of a Pauli key row and refuses stores holding a row whose highest
 * qubit does not fit the byte-rounded masks of a term file. The closing macro instantiates the
 * shared term-sum templates for PauliString.
 */
#include "pauli/term_sum.hpp"

#include <algorithm>

namespace vantor {

// Rows list x positions first and then z positions offset by bits_per_plane, each ascending, so
// lower_bound splits the two planes. For example, plane 64 and row {1, 3, 65, 70} give nx = 2, nz
// = 2 and one shared qubit (1), so the weight is 3.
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

void check_pauli_rows_savable(const DtypedStore& store) {
    store.visit([](const auto& s) {
        const std::uint64_t n = s.n_units;
        // Each mask is stored in ceil(n / 8) bytes.
        const std::uint64_t held = (n / 8 + (n % 8 != 0)) * 8;
        const std::uint64_t plane = s.keys.bits_per_plane;
        for (std::size_t i = 0; i < s.size(); ++i) {
            std::uint64_t top = 0;
            bool any = false;
            for (std::uint32_t pos : s.keys.row(i)) {
                const std::uint64_t q = pos < plane ? pos : pos - plane;
                // top is the largest qubit over both planes. An empty row is an identity term and
                // is skipped.
                if (!any || q > top) top = q;
                any = true;
            }
            if (!any || top < held) continue;
            throw ValueError("cannot save a term with qubit " + std::to_string(top) +
                             ": the file of a sum on " + std::to_string(n) +
                             " qubits holds qubits below " + std::to_string(held));
        }
    });
}

}  // namespace vantor

VANTOR_TERM_SUM_INSTANCES(template, PauliString)
