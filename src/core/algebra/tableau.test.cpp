/*
 * Tests that a zero-unit identity tableau has empty forward and inverse rows and is marked
 * identity, and that identity(33) throws FatalError.
 */
#include "core/algebra/tableau.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>

namespace vantor {
namespace {

TEST(Tableau, IdentityAndEmpty) {
    const auto t = Tableau<1>::identity(0);
    EXPECT_TRUE(t.forward.empty());
    EXPECT_TRUE(t.inverse.empty());
    EXPECT_TRUE(t.is_identity);
    EXPECT_THROW(Tableau<1>::identity(33), FatalError);
}

}  // namespace
}  // namespace vantor
