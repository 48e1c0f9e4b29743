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

template void add_term<PauliString, double>(TermStore<double>&, TermLookup<PauliString>&, PauliString,
                                            double);
template void add_term<PauliString, float>(TermStore<float>&, TermLookup<PauliString>&, PauliString,
                                           float);
template void set_term<PauliString, double>(TermStore<double>&, TermLookup<PauliString>&, PauliString,
                                            double);
template void set_term<PauliString, float>(TermStore<float>&, TermLookup<PauliString>&, PauliString,
                                           float);
template TermStore<double> term_sum_from_terms<PauliString, double>(std::vector<PauliTerm<double>>&&,
                                                                    std::uint64_t);
template TermStore<float> term_sum_from_terms<PauliString, float>(std::vector<PauliTerm<float>>&&,
                                                                  std::uint64_t);
template PauliTermSumValue build_term_lookup<PauliString>(DtypedStore&&);
template PauliTermSumValue copy_term_sum<PauliString>(const PauliTermSumValue&);
template void merge_rows<PauliString, double>(TermStore<double>&, TermLookup<PauliString>&,
                                              const TermStore<double>&);
template void merge_rows<PauliString, float>(TermStore<float>&, TermLookup<PauliString>&,
                                             const TermStore<float>&);

}  // namespace vantor
