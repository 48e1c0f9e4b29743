// The rotation cases over Majorana keys.
#include "core/engine/rotate_cases.test.hpp"
#include "majorana/engine_reference.test.hpp"

namespace vantor::testing {

using MajoranaConfigs = ::testing::Types<Config<MajoranaAlgebra, double, 1>, Config<MajoranaAlgebra, float, 4>,
                                         Config<MajoranaAlgebra, double, 64>>;
using MajoranaPairConfigs = ::testing::Types<Config<MajoranaAlgebra, double, 2>, Config<MajoranaAlgebra, float, 1>>;
// Runs the shared rotation cases over Majorana keys, with the first list covering one, four and
// sixty-four key words across both coefficient types and the second list holding the pair
// configurations.
VANTOR_ROTATION_CASES(Majorana, MajoranaConfigs, MajoranaPairConfigs);

}  // namespace vantor::testing
