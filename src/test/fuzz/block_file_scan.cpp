// The scan of a file of framed blocks, as the node imports an extra block
// file: arbitrary bytes, optionally around a real next block of the chain
// whose bytes are then damaged. Whatever the file, the scan ends, and a block
// it stored is indexed with its data.
#include <chain.h>
#include <pow.h>
#include <primitives/block.h>
#include <streams.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/regtest.h>
#include <test/util/chain_harness.h>
#include <util/check.h>
#include <validation.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

/** A frame for `block`: the chain's message start, the size, the block with witness data. */
std::vector<uint8_t> Framed(const CBlock& block)
{
    DataStream stream;
    stream << fuzz::RegTestParams().MessageStart() << static_cast<uint32_t>(SerializedSize(TX_WITH_WITNESS(block)))
           << TX_WITH_WITNESS(block);
    const auto bytes{std::as_bytes(std::span{stream})};
    return {reinterpret_cast<const uint8_t*>(bytes.data()), reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()};
}

std::string AsString(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

/** A proof-of-work hash that costs nothing and passes the regtest target about half the time. */
uint256 CheapPowHash(const CBlockHeader& header) { return header.GetHash(); }

/** A node with only genesis, kept for the whole process; later blocks use the cheap proof of work. */
struct ScanSetup {
    test::ChainHarness harness{{.script_check_threads = 0, .prevout_fetch_threads = 0}};
    bool cheap_pow{(pow_testing::SetPowHashFunction(&CheapPowHash), pow_testing::ClearResultCache(), true)};
};

} // namespace

FUZZ_TARGET(block_file_scan, .seeds = {AsString(Framed(fuzz::RegTestParams().GenesisBlock())),
                                       AsString(Framed(fuzz::RegTestParams().GenesisBlock())) + std::string(40, '\xfa'),
                                       std::string("\xa1\xc0\xde\xbf\x4f\x00\x00\x00", 8) + std::string(79, '\0'),
                                       std::string("\xa1\xc0\xde\xbf\x50\x00\x00\x00", 8) + std::string(80, '\0')})
{
    static ScanSetup setup;
    test::ChainHarness& harness{setup.harness};
    fuzz::DataProvider provider{buffer};

    std::vector<uint8_t> contents;
    if (provider.ConsumeBool()) {
        // A real next block, a few of its bytes replaced, between arbitrary bytes.
        std::vector<uint8_t> framed{Framed(harness.MakeBlock())};
        for (int n{provider.ConsumeIntegralInRange(0, 3)}; n > 0; --n) {
            framed[provider.ConsumeIntegralInRange<size_t>(0, framed.size() - 1)] = provider.ConsumeIntegral<uint8_t>();
        }
        contents = provider.ConsumeRandomLengthBytes(64);
        contents.insert(contents.end(), framed.begin(), framed.end());
    }
    const std::vector<uint8_t> rest{provider.ConsumeRemainingBytes()};
    contents.insert(contents.end(), rest.begin(), rest.end());

    std::FILE* const stream{contents.empty() ? std::tmpfile() : fmemopen(contents.data(), contents.size(), "rb")};
    Assert(stream);
    AutoFile file{stream};
    harness.chainman->LoadExternalBlockFile(file);

    LOCK(::cs_main);
    for (const auto& [hash, entry] : harness.chainman->m_blockman.m_block_index) {
        if (entry.nStatus & BLOCK_HAVE_DATA) Assert(entry.nTx > 0 && !entry.GetBlockPosition().IsNull());
    }
}
