// One and four blocks at a time with the baseline instruction set (SSE2 on x86-64).
#include <crypto/chacha20_impl.h>
#include <crypto/chacha20_lanes.h>

namespace chacha20_impl {

void BlocksVec1(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks)
{
    using V4 = uint32_t __attribute__((vector_size(16)));
    BlocksRows<V4>(state, in, out, blocks);
}

void BlocksVec4(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks)
{
    using V4 = uint32_t __attribute__((vector_size(16)));
    BlocksLanes<V4, 4>(state, in, out, blocks);
}

} // namespace chacha20_impl
