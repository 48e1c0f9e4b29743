#pragma once
// Test helper: coefficients compiled the way the build's emission compiles
// them, through CoefficientCompiler in rounds of a given number of steps.
#include "surrogate/tape.hpp"

#include <cstddef>
#include <limits>
#include <vector>

namespace vantor::testing {

/// The compiled roots, in rounds of `budget` steps (at least 1).
inline CompiledRoots compile_in_rounds(std::vector<CoeffRef> roots,
                                       std::size_t budget = std::numeric_limits<std::size_t>::max()) {
    CoefficientCompiler compiler(std::move(roots));
    for (;;) {
        std::size_t left = budget;
        if (compiler.run(left)) return compiler.take();
    }
}

}  // namespace vantor::testing
