#include "core/engine/run_loop.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vantor {
namespace {

// A run may hold more rows over its partitions than one term sum indexes: the
// export refuses them with the limit named, from one row past it on.
TEST(RunLoop, ExportRowLimitIsARuntimeError) {
    EXPECT_NO_THROW(check_export_rows(0));
    EXPECT_NO_THROW(check_export_rows(TermRowTable::kMaxRows));
    for (const std::uint64_t rows : {TermRowTable::kMaxRows + 1, std::uint64_t{1} << 40}) {
        try {
            check_export_rows(rows);
            ADD_FAILURE() << rows << " rows were not refused";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "exported terms exceed the term lookup's limit (2^32 - 2 terms in one term sum)");
        }
    }
    EXPECT_EQ(TermRowTable::kMaxRows, (std::uint64_t{1} << 32) - 2);
}

}  // namespace
}  // namespace vantor
