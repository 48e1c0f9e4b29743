/*
 * Explicitly instantiates PackedString once for each supported key width.
 */
#include "core/algebra/packed_string.hpp"

namespace vantor {

#define VANTOR_INSTANTIATE_PACKEDSTRING(W) template struct PackedString<W>;
VANTOR_FOR_EACH_WIDTH(VANTOR_INSTANTIATE_PACKEDSTRING)
#undef VANTOR_INSTANTIATE_PACKEDSTRING

}  // namespace vantor
