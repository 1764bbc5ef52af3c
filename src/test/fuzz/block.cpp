// Blocks, headers and locators from arbitrary bytes. A block that decodes
// writes back exactly the bytes it took, and stepping over its fields finds
// the same length (the check stored blocks get); bytes that do not decode have
// no such length. The context-free block checks never crash on a decoded block.
#include <block_checks.h>
#include <chain.h>
#include <consensus/validation.h>
#include <pow.h>
#include <primitives/block.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/regtest.h>
#include <util/check.h>

#include <algorithm>
#include <ios>
#include <string>

namespace {

std::string GenesisBytes()
{
    DataStream stream;
    stream << TX_WITH_WITNESS(fuzz::RegTestParams().GenesisBlock());
    return {reinterpret_cast<const char*>(stream.data()), stream.size()};
}

/** The genesis block with an empty witness flag on its coinbase, which no decoder accepts. */
std::string SuperfluousWitnessBytes()
{
    std::string bytes{GenesisBytes()};
    bytes.insert(81 + 4, std::string("\x00\x01", 2));
    bytes.insert(bytes.size() - 4, std::string(1, '\x00'));
    return bytes;
}

} // namespace

FUZZ_TARGET(block, .seeds = {GenesisBytes(), SuperfluousWitnessBytes(), std::string(80, '\x00') + std::string(1, '\x00')})
{
    SpanReader reader{buffer};
    CBlock block;
    try {
        reader >> TX_WITH_WITNESS(block);
    } catch (const std::ios_base::failure&) {
        Assert(!SerializedBlockLength(fuzz::AsBytes(buffer)));
        return;
    }
    const size_t length{buffer.size() - reader.size()};
    Assert(SerializedBlockLength(fuzz::AsBytes(buffer)) == length);
    DataStream written;
    written << TX_WITH_WITNESS(block);
    Assert(std::ranges::equal(written, fuzz::AsBytes(buffer.first(length))));

    BlockValidationState state;
    if (!CheckBlock(block, state, fuzz::RegTestParams().GetConsensus(), /*check_pow=*/false)) Assert(state.IsInvalid());
    (void)IsBlockMutated(block, /*check_witness_root=*/true);
    (void)GetBlockWeight(block);
}

FUZZ_TARGET(block_header, .seeds = {GenesisBytes().substr(0, 80)})
{
    SpanReader reader{buffer};
    CBlockHeader header;
    try {
        reader >> header;
    } catch (const std::ios_base::failure&) {
        Assert(buffer.size() < 80);
        return;
    }
    DataStream written;
    written << header;
    Assert(std::ranges::equal(written, fuzz::AsBytes(buffer.first(80))));
    Assert(header.GetHash() == CBlockHeader{header}.GetHash());
    const auto target{DeriveTarget(header.nBits, fuzz::RegTestParams().GetConsensus().pow_limit)};
    if (target) Assert(GetBlockProof(header.nBits) > 0);
}

FUZZ_TARGET(block_locator, .seeds = {std::string("\x80\x11\x01\x00\x02", 5) + std::string(64, '\x21'), std::string("\x00\x00\x00\x00\x00", 5)})
{
    SpanReader reader{buffer};
    CBlockLocator locator;
    try {
        reader >> locator;
    } catch (const std::ios_base::failure&) {
        return;
    }
    // The version is written as ours and ignored when read; the hashes go round unchanged.
    DataStream written;
    written << locator;
    CBlockLocator again;
    written >> again;
    Assert(written.empty());
    Assert(again.m_hashes == locator.m_hashes);
    Assert(again.IsNull() == locator.m_hashes.empty());
}
