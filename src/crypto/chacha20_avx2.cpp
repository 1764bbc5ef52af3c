// Eight and four blocks at a time with AVX2; built with -mavx2 and only
// called when the CPU has it.
#include <crypto/chacha20_impl.h>
#include <crypto/chacha20_lanes.h>

namespace chacha20_impl {

void BlocksAvx2x4(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks)
{
    using V4 = uint32_t __attribute__((vector_size(16)));
    BlocksLanes<V4, 4>(state, in, out, blocks);
}

void BlocksAvx2x8(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks)
{
    using V8 = uint32_t __attribute__((vector_size(32)));
    BlocksLanes<V8, 8>(state, in, out, blocks);
}

} // namespace chacha20_impl
