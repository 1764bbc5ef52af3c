// Sixteen, eight and single blocks at a time with AVX-512 (F and VL, which also give
// single-instruction rotations); built with those flags and only called when
// the CPU has them.
#include <crypto/chacha20_impl.h>
#include <crypto/chacha20_lanes.h>

namespace chacha20_impl {

void BlocksAvx512x1(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks)
{
    using V4 = uint32_t __attribute__((vector_size(16)));
    BlocksRows<V4>(state, in, out, blocks);
}

void BlocksAvx512x8(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks)
{
    using V8 = uint32_t __attribute__((vector_size(32)));
    BlocksLanes<V8, 8>(state, in, out, blocks);
}

void BlocksAvx512x16(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks)
{
    using V16 = uint32_t __attribute__((vector_size(64)));
    BlocksLanes<V16, 16>(state, in, out, blocks);
}

} // namespace chacha20_impl
