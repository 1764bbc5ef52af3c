// Header batches built from arbitrary bytes, offered to the chainstate
// manager: each header extends a header of the tree, one of the batch or an
// unknown block, with mutated fields. Whatever the batch, an accepted header
// is in the tree on a known parent, and a rejected batch adds exactly the
// new headers before the one it stopped at, never that one or any after it.
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <pow.h>
#include <primitives/block.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <uint256.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** A manager on regtest over a blocks directory that lives as long as the process. */
struct HeaderTreeSetup {
    fs::path dir;
    std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;

    HeaderTreeSetup()
    {
        std::string templ{(fs::temp_directory_path() / "quenta_fuzz_XXXXXX").string()};
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error{"mkdtemp failed"};
        dir = templ;
        fs::create_directories(dir / "blocks");
        chainman = std::make_unique<ChainstateManager>(
            interrupt, ChainstateManager::Options{.chain_params = *params, .data_directory = dir, .kernel_notifications = notifications},
            node::BlockManager::Options{.chainparams = *params, .blocks_dir = dir / "blocks", .notifications = notifications,
                                        .block_tree_db_params = {.path = dir / "blocks" / "index", .memory_only = true}});
        // The block-tree consistency check, which every accepted header runs, needs an active chain.
        Chainstate& chainstate{WITH_LOCK(::cs_main, return chainman->CreateInitialChainstate(nullptr))};
        Assert(chainman->LoadGenesisBlock());
        LOCK(::cs_main);
        chainstate.m_chain.AssignTip(*Assert(chainman->m_blockman.LookupBlockIndex(params->GenesisBlock().GetHash())));
    }
    ~HeaderTreeSetup()
    {
        chainman.reset();
        fs::remove_all(dir);
    }
};

/** A proof-of-work hash that costs nothing and passes the regtest target about half the time. */
uint256 CheapPowHash(const CBlockHeader& header) { return header.GetHash(); }

uint256 ConsumeHash(fuzz::DataProvider& provider)
{
    uint256 hash;
    const auto bytes{provider.ConsumeFixedBytes<32>()};
    std::copy(bytes.begin(), bytes.end(), hash.begin());
    return hash;
}

} // namespace

FUZZ_TARGET(process_headers, .seeds = {std::string(40, '\x01'), std::string(200, '\x00'), std::string(120, '\x7f')})
{
    static HeaderTreeSetup setup;
    ChainstateManager& chainman{*setup.chainman};
    SetMockTime(setup.params->GenesisBlock().nTime + 10 * 24 * 60 * 60);
    pow_testing::ClearResultCache();
    const pow_testing::PowHashFunction previous_pow{pow_testing::SetPowHashFunction(&CheapPowHash)};

    fuzz::DataProvider provider{buffer};
    std::vector<CBlockIndex*> entries{WITH_LOCK(::cs_main, return chainman.m_blockman.GetAllBlockIndices())};
    if (provider.ConsumeIntegralInRange(0, 15) == 0) {
        // Some block failed validation: it and its descendants are refused from now on.
        CBlockIndex* entry{entries[provider.ConsumeIntegralInRange<size_t>(0, entries.size() - 1)]};
        if (entry->nHeight > 0) {
            LOCK(::cs_main);
            entry->nStatus |= BLOCK_FAILED_VALID;
            chainman.CurrentChainstate().InvalidChainFound(*entry);
        }
    }

    std::vector<CBlockHeader> batch(provider.ConsumeIntegralInRange<size_t>(0, 8));
    for (size_t i{0}; i < batch.size(); ++i) {
        CBlockHeader parent;
        switch (provider.ConsumeIntegralInRange(0, 2)) {
        case 0: parent = entries[provider.ConsumeIntegralInRange<size_t>(0, entries.size() - 1)]->GetBlockHeader(); break;
        case 1: parent = i > 0 ? batch[i - 1] : setup.params->GenesisBlock().GetBlockHeader(); break;
        default: parent.nTime = provider.ConsumeIntegral<uint32_t>(); parent.nBits = 0x207fffff; parent.nNonce = 1; break;
        }
        CBlockHeader& header{batch[i]};
        header.nVersion = provider.ConsumeBool() ? 0x20000000 : provider.ConsumeIntegral<int32_t>();
        header.hashPrevBlock = parent.GetHash();
        header.hashMerkleRoot = ConsumeHash(provider);
        header.nTime = parent.nTime + provider.ConsumeIntegralInRange<uint32_t>(0, 4000);
        header.nBits = provider.ConsumeBool() ? parent.nBits : provider.ConsumeIntegral<uint32_t>();
        header.nNonce = provider.ConsumeIntegral<uint32_t>();
    }
    const bool min_pow_checked{provider.ConsumeIntegralInRange(0, 7) != 0};

    std::set<uint256> known_before;
    size_t size_before;
    {
        LOCK(::cs_main);
        size_before = chainman.m_blockman.m_block_index.size();
        for (const CBlockHeader& header : batch) {
            if (chainman.m_blockman.LookupBlockIndex(header.GetHash())) known_before.insert(header.GetHash());
        }
    }
    BlockValidationState state;
    const CBlockIndex* last{nullptr};
    const bool accepted{chainman.ProcessNewBlockHeaders(batch, min_pow_checked, state, &last)};

    LOCK(::cs_main);
    Assert(accepted == state.IsValid());
    // The headers accepted: all of them, or those before the first that is missing or failed.
    size_t stop{0};
    while (stop < batch.size()) {
        const CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(batch[stop].GetHash())};
        if (!entry || (entry->nStatus & BLOCK_FAILED_VALID)) break;
        Assert(entry->nHeight == 0 || (entry->pprev && entry->pprev->GetBlockHash() == batch[stop].hashPrevBlock));
        Assert(entry->nHeight == 0 || entry->nChainWork > entry->pprev->nChainWork);
        ++stop;
    }
    Assert(accepted == (stop == batch.size()));
    if (stop > 0) Assert(last == chainman.m_blockman.LookupBlockIndex(batch[stop - 1].GetHash()));
    if (!accepted && state.RejectReason() != "duplicate-invalid") {
        Assert(!chainman.m_blockman.LookupBlockIndex(batch[stop].GetHash()));
    }
    std::set<uint256> added;
    for (size_t i{0}; i < stop; ++i) {
        if (!known_before.contains(batch[i].GetHash())) added.insert(batch[i].GetHash());
    }
    Assert(chainman.m_blockman.m_block_index.size() == size_before + added.size());

    pow_testing::SetPowHashFunction(previous_pow);
    pow_testing::ClearResultCache();
    SetMockTime(0);
}
