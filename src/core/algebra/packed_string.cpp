#include "core/algebra/packed_string.hpp"

namespace vantor {

template struct PackedString<1>;
template struct PackedString<2>;
template struct PackedString<4>;
template struct PackedString<8>;
template struct PackedString<16>;
template struct PackedString<32>;
template struct PackedString<64>;

}  // namespace vantor
