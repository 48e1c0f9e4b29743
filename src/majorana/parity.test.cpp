#include "majorana/parity.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantor {
namespace {

TEST(MajoranaParity, WeightAndPrefix) {
    struct Case { std::vector<std::uint64_t> modes; std::uint64_t n_modes; std::uint32_t weight; std::vector<std::uint64_t> prefix; };
    const Case cases[] = {
        {{0b0001}, 4, 1, {0b11}},  // gamma0
        {{0b0100}, 4, 2, {0b10}},  // gamma2
        {{0b0101}, 4, 2, {0b01}},  // gamma0 gamma2
        {{0b0011}, 4, 1, {}},      // gamma0 gamma1
        {{0b1111}, 4, 2, {}},
        {{0b0110}, 4, 2, {0b01}},  // gamma1 gamma2
        {{0b0001}, 1, 0, {}},      // fewer than two modes
        {{0b0001, 0, 0, 0, 0, 1}, 4, 1, {0b11}},  // modes past the sites are not looked at
        {{0, 0, 0, 0, 1ULL << 1}, 1000, 129, {}},  // mode 257: a single mode on site 128
        {{0b0001}, 200, 1, {~0ULL, (1ULL << 36) - 1}},  // gamma0 on 100 sites: prefix set on all of them
    };
    for (const auto& c : cases) {
        const auto r = parity_prefix_and_weight(Bitset::from_words(c.modes), c.n_modes);
        EXPECT_EQ(r.weight, c.weight) << c.modes[0] << " on " << c.n_modes;
        if (c.n_modes == 1000) {
            // prefix bits 128 ... 499 set
            Bitset want = Bitset::xor_(Bitset::ones(500), Bitset::ones(128));
            EXPECT_EQ(r.parity_prefix, want);
        } else {
            EXPECT_EQ(r.parity_prefix, Bitset::from_words(c.prefix));
        }
    }
}

}  // namespace
}  // namespace vantor
