#include "core/engine/exchange_grid.hpp"
#include "core/engine/partition.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace vantor {
namespace {

std::uintptr_t line_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p) / 64; }

// Each scan task pushes to the cells of its own row, every push moving a
// cell's end: no two rows may share a cache line, whatever P.  Every accessor
// finds a cell at the same place.
TEST(ExchangeGrid, RowsShareNoCacheLine) {
    using Grid = ExchangeGrid<double, 4>;
    for (std::size_t p = 1; p <= 10; ++p) {
        Grid built(p);
        Grid grid = std::move(built);  // as a kept grid comes back to a run
        ASSERT_EQ(grid.size(), p);
        for (std::size_t s = 0; s < p; ++s) {
            const auto row = grid.row(s);
            ASSERT_EQ(row.size(), p);
            for (std::size_t d = 0; d < p; ++d) EXPECT_EQ(&grid.cell(s, d), &row[d]) << p << " " << s << " " << d;
            if (s + 1 < p) {
                const char* last_byte = reinterpret_cast<const char*>(row.data() + p) - 1;
                EXPECT_LT(line_of(last_byte), line_of(grid.row(s + 1).data())) << p << " " << s;
            }
        }
    }
}

// The partitions of a run sit in one array, each written by its own task.
TEST(ExchangeGrid, PartitionsStartOnTheirOwnLine) {
    auto parts = make_partitions<double, 4>(5, 8, 127);
    for (const auto& p : parts) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&p) % 64, 0u);
}

}  // namespace
}  // namespace vantor
