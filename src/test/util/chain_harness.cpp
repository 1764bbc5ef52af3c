#include <test/util/chain_harness.h>

#include <block_checks.h>
#include <chain.h>
#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <pow.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <subsidy.h>
#include <util/check.h>
#include <util/task_runner.h>
#include <util/time.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace test {

/** Keeps the outcome of the last check of each block, as ProcessNewBlock reports it. */
class BlockCheckedRecorder : public CValidationInterface
{
public:
    std::optional<BlockValidationState> Take(const uint256& hash)
    {
        const std::lock_guard lock{m_mutex};
        const auto it{m_states.find(hash)};
        if (it == m_states.end()) return std::nullopt;
        BlockValidationState state{std::move(it->second)};
        m_states.erase(it);
        return state;
    }

protected:
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state) override
    {
        const std::lock_guard lock{m_mutex};
        m_states.insert_or_assign(block->GetHash(), state);
    }

private:
    std::mutex m_mutex;
    std::map<uint256, BlockValidationState> m_states;
};

namespace {

/** A copy of another network's parameters, for test networks that change a few of them. */
class CopiedParams : public CChainParams
{
public:
    explicit CopiedParams(const CChainParams& from)
    {
        consensus = from.GetConsensus();
        message_start = from.MessageStart();
        default_port = from.GetDefaultPort();
        prune_after_height = from.PruneAfterHeight();
        dns_seeds = from.DNSSeeds();
        for (int kind{0}; kind < MAX_BASE58_KINDS; ++kind) base58_prefixes[kind] = from.Base58Prefix(static_cast<Base58Kind>(kind));
        bech32_prefix = from.Bech32HRP();
        chain_type = from.GetChainType();
        genesis = from.GenesisBlock();
        default_consistency_checks = from.DefaultConsistencyChecks();
        mockable_chain = from.AllowsMockTime();
        tx_stats = from.TxStats();
        headers_sync = from.HeadersSync();
        assumeutxo_entries = from.AssumeutxoEntries();
    }

    void SetAssumeutxoEntries(std::vector<AssumeutxoEntry> entries) { assumeutxo_entries = std::move(entries); }
};

/** Regtest with the fund rules of a live network, at regtest speed. */
class FundTestParams : public CopiedParams
{
public:
    FundTestParams() : CopiedParams{*CChainParams::MakeRegTest({})}
    {
        const CScript fund_script{P2wpkhOutputScript(FundKey())};
        consensus.dev_fund_script.assign(fund_script.begin(), fund_script.end());
        consensus.dev_fund_percent = 5;
        consensus.dev_fund_end_height = 300;
        consensus.nEarlySubsidyLastHeight = 10;
        consensus.nEarlySubsidy = 1 * COIN;
        SetAssumeutxoEntries({});
    }
};

uint256 Sha256(std::span<const unsigned char> data)
{
    uint256 out;
    CSHA256().Write(data.data(), data.size()).Finalize(out.begin());
    return out;
}

/** The value of the output `in` spends: from the chainstate's coins or an earlier transaction of the block. */
CAmount SpentValue(Chainstate& chainstate, const std::vector<CTransactionRef>& earlier, const COutPoint& in)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    for (const CTransactionRef& tx : earlier) {
        if (tx->GetHash() == in.hash && in.n < tx->vout.size()) return tx->vout[in.n].nValue;
    }
    return chainstate.CoinsTip().AccessCoin(in).out.nValue;
}

} // namespace

std::unique_ptr<const CChainParams> MakeFundTestParams() { return std::make_unique<const FundTestParams>(); }

std::unique_ptr<const CChainParams> WithAssumeutxoEntries(const CChainParams& base, std::vector<AssumeutxoEntry> entries)
{
    auto params{std::make_unique<CopiedParams>(base)};
    params->SetAssumeutxoEntries(std::move(entries));
    return params;
}

const CKey& FundKey()
{
    static const CKey key{[] {
        CKey k;
        k.Assign(Hash(std::string{"development fund of the test chain"}), /*compressed=*/true);
        return k;
    }()};
    return key;
}

CScript OpTrueScript() { return CScript{} << OP_TRUE; }

CScript OpTrueOutputScript()
{
    const CScript script{OpTrueScript()};
    const uint256 program{Sha256(script)};
    return CScript{} << OP_0 << std::span<const unsigned char>{program.begin(), program.size()};
}

CScript P2wpkhOutputScript(const CKey& key)
{
    const CKeyID id{key.GetPubKey().GetKeyId()};
    return CScript{} << OP_0 << std::span<const unsigned char>{id.data(), 20};
}

CMutableTransaction SpendOpTrue(const std::vector<SpendableOutput>& inputs, std::vector<CTxOut> outputs)
{
    CMutableTransaction tx;
    tx.version = 2;
    const CScript script{OpTrueScript()};
    for (const SpendableOutput& input : inputs) {
        CTxIn& in{tx.vin.emplace_back(input.outpoint)};
        in.scriptWitness.stack = {std::vector<unsigned char>(script.begin(), script.end())};
    }
    tx.vout = std::move(outputs);
    return tx;
}

void SignP2wpkh(CMutableTransaction& tx, const CKey& key, const std::vector<CTxOut>& spent)
{
    Assert(spent.size() == tx.vin.size());
    const CPubKey pub{key.GetPubKey()};
    const CKeyID id{pub.GetKeyId()};
    const CScript script_code{CScript{} << OP_DUP << OP_HASH160 << std::span<const unsigned char>{id.data(), 20}
                                        << OP_EQUALVERIFY << OP_CHECKSIG};
    PrecomputedTransactionData txdata;
    txdata.Init(tx, std::vector<CTxOut>{spent});
    for (unsigned int i{0}; i < tx.vin.size(); ++i) {
        std::vector<unsigned char> sig;
        Assert(key.SignECDSA(SignatureHash(script_code, tx, i, SIGHASH_ALL, spent[i].nValue, SigVersion::WITNESS_V0, &txdata), sig));
        sig.push_back(SIGHASH_ALL);
        tx.vin[i].scriptWitness.stack = {sig, std::vector<unsigned char>(pub.begin(), pub.end())};
    }
}

ChainHarness::ChainHarness(ChainHarnessOptions options)
    : ecc{[]() -> std::optional<EccContextHolder> {
          if (ECC_GetContext()) return std::nullopt;
          return std::optional<EccContextHolder>{std::in_place};
      }()},
      params{options.fund_chain ? MakeFundTestParams() : CChainParams::MakeRegTest(options.regtest)},
      signals{std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler))},
      m_options{std::move(options)},
      m_checked{std::make_shared<BlockCheckedRecorder>()}
{
    if (m_options.assumeutxo_entries) params = WithAssumeutxoEntries(*params, *m_options.assumeutxo_entries);
    scheduler.m_service_thread = std::thread{[this] { scheduler.serviceQueue(); }};
    signals->RegisterSharedValidationInterface(m_checked);
    SetMockTime(params->GenesisBlock().nTime + 1);
    chainman = NewManager();
    if (!m_options.create_chainstate) return;

    {
        LOCK(::cs_main);
        Chainstate& cs{chainman->CreateInitialChainstate(m_options.mempool)};
        if (m_options.coins_env) {
            cs.m_coins_views = std::make_unique<CoinsViews>(
                DBParams{.path = cs.CoinsDbPath(), .cache_size_bytes = 1 << 20, .testing_env = m_options.coins_env}, CoinsViewOptions{});
        } else {
            cs.OpenCoinsDB(1 << 20, /*in_memory=*/!m_options.coins_on_disk, /*should_wipe=*/false);
        }
        cs.OpenCoinsCache(m_options.coins_cache_bytes);
        // The budgets start-up would hand out, so that leaving initial download keeps them.
        chainman->m_total_coinstip_cache = m_options.coins_cache_bytes;
        chainman->m_total_coinsdb_cache = 1 << 20;
    }
    Assert(chainman->LoadGenesisBlock());
    BlockValidationState state;
    Assert(chainstate().ActivateBestChain(state, nullptr));
    signals->SyncWithValidationInterfaceQueue();
}

fs::path ChainHarness::DataDir() const { return m_options.datadir.empty() ? fs::path{tmp.path()} : m_options.datadir; }

std::unique_ptr<ChainstateManager> ChainHarness::NewManager()
{
    const fs::path blocks_dir{DataDir() / "blocks"};
    fs::create_directories(blocks_dir);
    ChainstateManager::Options chainman_options{
        .chain_params = *params,
        .data_directory = DataDir(),
        .check_block_index = 1,
        .kernel_notifications = notifications,
        .signals = signals.get(),
        .script_check_threads = m_options.script_check_threads,
        .prevout_fetch_threads = m_options.prevout_fetch_threads,
        .script_cache_bytes = 1 << 20,
        .sig_cache_bytes = 1 << 20,
    };
    if (m_options.configure) m_options.configure(chainman_options);
    return std::make_unique<ChainstateManager>(
        interrupt, std::move(chainman_options),
        node::BlockManager::Options{
            .chainparams = *params,
            .prune_target = m_options.prune_target,
            .fast_prune = m_options.fast_prune,
            .blocks_dir = blocks_dir,
            .notifications = notifications,
            .block_tree_db_params = {.path = blocks_dir / "index", .cache_size_bytes = 1 << 20,
                                     .memory_only = !m_options.block_tree_on_disk},
        });
}

ChainHarness::~ChainHarness()
{
    signals->SyncWithValidationInterfaceQueue();
    chainman.reset();
    scheduler.stop();
    signals->UnregisterAllValidationInterfaces();
    SetMockTime(0);
}

Chainstate& ChainHarness::chainstate() const { return chainman->CurrentChainstate(); }

const CBlockIndex& ChainHarness::Tip() const { return *Assert(chainman->ActiveTip()); }

CBlock ChainHarness::MakeBlock(const std::vector<CTransactionRef>& txs,
                               const std::function<void(CMutableTransaction&)>& edit_coinbase, const CBlockIndex* parent)
{
    LOCK(::cs_main);
    const CBlockIndex& tip{parent ? *parent : Tip()};
    const int height{tip.nHeight + 1};
    const Consensus::Params& consensus{params->GetConsensus()};
    SetMockTime(GetTimeSeconds() + consensus.nTargetSpacing);

    CAmount fees{0};
    std::vector<CTransactionRef> earlier;
    for (const CTransactionRef& tx : txs) {
        // A transaction with amounts out of range pays nothing: the block is invalid anyway.
        CAmount in{0};
        CAmount out{0};
        bool in_range{true};
        for (const CTxIn& txin : tx->vin) {
            const CAmount value{SpentValue(chainstate(), earlier, txin.prevout)};
            in_range &= MoneyRange(value);
            if (in_range) in += value;
        }
        for (const CTxOut& txout : tx->vout) {
            in_range &= MoneyRange(txout.nValue);
            if (in_range) out += txout.nValue;
        }
        if (in_range && in >= out) fees += in - out;
        earlier.push_back(tx);
    }

    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{});
    coinbase.vin[0].scriptSig = CScript{} << height << static_cast<int64_t>(m_extra_nonce++);
    const CAmount fund{GetDevFundAmount(height, consensus)};
    coinbase.vout.emplace_back(GetBlockSubsidy(height, consensus) + fees - fund, OpTrueOutputScript());
    if (fund > 0) coinbase.vout.emplace_back(fund, CScript(consensus.dev_fund_script.begin(), consensus.dev_fund_script.end()));
    if (edit_coinbase) edit_coinbase(coinbase);

    CBlock block;
    block.nVersion = 0x20000000;
    block.hashPrevBlock = tip.GetBlockHash();
    block.nTime = static_cast<uint32_t>(std::max<int64_t>(tip.MedianTimePast() + 1, GetTimeSeconds()));
    block.nBits = GetNextWorkRequired(&tip, block, consensus);
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
    Finish(block);
    return block;
}

void ChainHarness::Finish(CBlock& block) const
{
    const CBlockIndex* prev{WITH_LOCK(::cs_main, return chainman->m_blockman.LookupBlockIndex(block.hashPrevBlock))};
    chainman->AddWitnessCommitment(block, prev);
    block.hashMerkleRoot = BlockMerkleRoot(block);
    block.nNonce = 0;
    while (!CheckProofOfWork(block, params->GetConsensus())) ++block.nNonce;
}

BlockValidationState ChainHarness::Connect(const CBlock& block)
{
    const auto shared{std::make_shared<const CBlock>(block)};
    const bool processed{chainman->ProcessNewBlock(shared, /*force_processing=*/true, /*min_pow_checked=*/true, /*new_block=*/nullptr)};
    std::optional<BlockValidationState> checked{m_checked->Take(block.GetHash())};
    if (checked && !checked->IsValid()) return *checked;
    BlockValidationState state;
    if (!processed) state.Error("ProcessNewBlock failed");
    return state;
}

BlockValidationState ChainHarness::Store(const CBlock& block)
{
    LOCK(::cs_main);
    BlockValidationState state;
    (void)chainman->AcceptBlock(std::make_shared<const CBlock>(block), state, nullptr, /*fRequested=*/true, nullptr, nullptr,
                                /*min_pow_checked=*/true);
    return state;
}

CBlock ChainHarness::Mine(const std::vector<CTransactionRef>& txs)
{
    CBlock block{MakeBlock(txs)};
    const BlockValidationState state{Connect(block)};
    Assert(state.IsValid());
    return block;
}

std::vector<CBlock> ChainHarness::MineCoinbases(int count)
{
    std::vector<CBlock> blocks;
    blocks.reserve(count);
    for (int i{0}; i < count; ++i) blocks.push_back(Mine());
    return blocks;
}

SpendableOutput ChainHarness::MinerOutput(const CBlock& block)
{
    return {COutPoint{block.vtx[0]->GetHash(), 0}, block.vtx[0]->vout[0]};
}

} // namespace test
