// Blocks built on a regtest chain and then mutated from arbitrary bytes,
// offered to ProcessNewBlock and checked against the tip. Whatever the block,
// acceptance stores it only when it passes its checks, a stored block's
// entry carries its data, and the dry-run connection agrees with itself.
#include <chain.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/chain_harness.h>
#include <util/check.h>
#include <validation.h>

#include <memory>
#include <string>
#include <vector>

namespace {

/** A proof-of-work hash that costs nothing and passes the regtest target about half the time. */
uint256 CheapPowHash(const CBlockHeader& header) { return header.GetHash(); }

/** A chain of 110 blocks whose first ten coinbases are mature, kept for the whole process. */
struct ChainSetup {
    // Genesis is connected with the real proof of work, every later block with the cheap one.
    test::ChainHarness harness{{.script_check_threads = 2, .prevout_fetch_threads = 0}};
    bool cheap_pow{(pow_testing::SetPowHashFunction(&CheapPowHash), pow_testing::ClearResultCache(), true)};
    std::vector<CBlock> mined{harness.MineCoinbases(110)};
};

} // namespace

FUZZ_TARGET(process_block, .seeds = {std::string(64, '\x01'), std::string(300, '\x00'), std::string(200, '\x7f')})
{
    static ChainSetup setup;
    test::ChainHarness& harness{setup.harness};
    fuzz::DataProvider provider{buffer};

    std::vector<CTransactionRef> txs;
    for (int n{provider.ConsumeIntegralInRange(0, 3)}; n > 0; --n) {
        const test::SpendableOutput input{test::ChainHarness::MinerOutput(setup.mined[provider.ConsumeIntegralInRange(0, 9)])};
        const CAmount value{provider.ConsumeBool() ? input.out.nValue - 1000 : provider.ConsumeIntegral<CAmount>()};
        CMutableTransaction tx{test::SpendOpTrue({input}, {CTxOut{value, test::OpTrueOutputScript()}})};
        if (provider.ConsumeBool()) tx.vin[0].scriptWitness.stack = {provider.ConsumeRandomLengthBytes(40)};
        if (provider.ConsumeBool()) tx.vin[0].nSequence = provider.ConsumeIntegral<uint32_t>();
        tx.version = provider.ConsumeBool() ? 2 : provider.ConsumeIntegral<uint32_t>();
        txs.push_back(MakeTransactionRef(std::move(tx)));
    }
    const CAmount reward_delta{provider.ConsumeIntegralInRange<CAmount>(-2, 2)};
    CBlock block{harness.MakeBlock(txs, [&](CMutableTransaction& cb) { cb.vout[0].nValue += reward_delta; })};

    // Mutations; most blocks get their Merkle root and proof of work redone so that they
    // reach the checks after the first ones.
    switch (provider.ConsumeIntegralInRange(0, 6)) {
    case 0: break;
    case 1: block.nVersion = provider.ConsumeIntegral<int32_t>(); break;
    case 2: block.nTime += provider.ConsumeIntegralInRange<int32_t>(-7200, 7200); break;
    case 3: block.nBits = provider.ConsumeIntegral<uint32_t>(); break;
    case 4:
        if (block.vtx.size() > 1) block.vtx.push_back(block.vtx.back());
        break;
    case 5: {
        CMutableTransaction cb{*block.vtx[0]};
        const std::vector<uint8_t> script_sig{provider.ConsumeRandomLengthBytes(8)};
        cb.vin[0].scriptSig = CScript(script_sig.begin(), script_sig.end());
        if (provider.ConsumeBool()) cb.vout.pop_back();
        block.vtx[0] = MakeTransactionRef(std::move(cb));
        break;
    }
    default: std::swap(block.vtx.front(), block.vtx.back()); break;
    }
    if (provider.ConsumeBool()) {
        block.hashMerkleRoot = BlockMerkleRoot(block);
        // Bits set to an impossible target never pass: give up after a few tries.
        for (int tries{0}; tries < 64 && !CheckProofOfWork(block, harness.params->GetConsensus()); ++tries) ++block.nNonce;
    }

    const bool force{provider.ConsumeBool()};
    bool new_block{false};
    const bool accepted{harness.chainman->ProcessNewBlock(std::make_shared<const CBlock>(block), force, /*min_pow_checked=*/true, &new_block)};

    LOCK(::cs_main);
    const CBlockIndex* entry{harness.chainman->m_blockman.LookupBlockIndex(block.GetHash())};
    if (new_block) Assert(accepted && entry && (entry->nStatus & BLOCK_HAVE_DATA) && entry->nTx == block.vtx.size());
    if (block.hashPrevBlock == harness.Tip().GetBlockHash()) {
        const BlockValidationState state{TestBlockValidity(harness.chainstate(), block, /*check_pow=*/true, /*check_merkle_root=*/true)};
        // A block the dry run passes has passed everything acceptance checks.
        if (state.IsValid()) Assert(accepted);
    }
}
