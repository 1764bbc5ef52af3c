#include <index/txospenderindex.h>

#include <chain.h>
#include <crypto/siphash.h>
#include <flatfile.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <random.h>
#include <streams.h>
#include <sync.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>
#include <utility>

std::unique_ptr<TxoSpenderIndex> g_txo_spender_index;

namespace {

/** "siphash_key" and a zero byte, stored as they are, without a length. */
constexpr std::array<uint8_t, 12> DB_SIPHASH_KEY{'s', 'i', 'p', 'h', 'a', 's', 'h', '_', 'k', 'e', 'y', '\0'};

/** The first key of an outpoint hash's run: the prefix and the hash, no position. */
struct SpenderKeyStart {
    uint64_t outpoint_hash{0};
    SERIALIZE_METHODS(SpenderKeyStart, obj)
    {
        uint8_t prefix{SpenderKey::PREFIX};
        READWRITE(prefix, obj.outpoint_hash);
    }
};

} // namespace

TxoSpenderIndex::TxoSpenderIndex(std::unique_ptr<interfaces::Chain> chain, const fs::path& indexes_dir,
                                 size_t cache_size_bytes, bool memory_only, bool wipe)
    : BaseIndex{std::move(chain), "txospenderindex", "txospenderidx"},
      m_db{std::make_unique<BaseIndex::DB>(indexes_dir / "txospenderindex" / "db", cache_size_bytes, memory_only, wipe)}
{
    const CDBWrapper::ReadResult read{m_db->Read(DB_SIPHASH_KEY, m_siphash_key)};
    if (read && *read) return;
    if (!read) {
        if (read.error().kind == CDBWrapper::ReadFailure::DATABASE) throw dbwrapper_error{read.error().message};
        // Records keyed with the lost pair could no longer be found: spent outputs would read as unspent.
        LogError("txospenderindex key record does not decode; wiping the index to rebuild it from the genesis block");
        m_db->EraseAllRecords();
    }
    FastRandomContext rng;
    m_siphash_key.first = rng.Next64();
    m_siphash_key.second = rng.Next64();
    CDBBatch batch{*m_db};
    batch.Write(DB_SIPHASH_KEY, m_siphash_key);
    m_db->WriteBatch(batch, /*sync=*/true);
}

TxoSpenderIndex::~TxoSpenderIndex()
{
    // The sync thread uses the database, which goes before the base's own stop would run.
    InterruptSync();
    StopSync();
}

uint64_t TxoSpenderIndex::OutpointHash(const COutPoint& outpoint) const
{
    return SipHashUint256Extra(PresaltedSipHasher{m_siphash_key.first, m_siphash_key.second}, outpoint.hash.ToUint256(),
                               outpoint.n);
}

std::vector<TxoSpenderIndex::SpenderEntry> TxoSpenderIndex::BuildSpenderList(const interfaces::BlockInfo& block)
{
    const CBlock& data{*Assert(block.data)};
    std::vector<SpenderEntry> entries;
    uint32_t offset{GetSizeOfCompactSize(data.vtx.size())};
    for (const CTransactionRef& tx : data.vtx) {
        if (!tx->IsCoinBase()) {
            for (const CTxIn& in : tx->vin) {
                entries.push_back({in.prevout, SpenderPosition{block.file, block.data_offset, offset}});
            }
        }
        offset += tx->GetTotalSize();
    }
    return entries;
}

void TxoSpenderIndex::WriteSpenders(const std::vector<SpenderEntry>& entries)
{
    CDBBatch batch{*m_db};
    for (const SpenderEntry& entry : entries) {
        batch.Write(SpenderKey{OutpointHash(entry.outpoint), entry.pos}, std::span<const std::byte>{});
    }
    m_db->WriteBatch(batch, /*sync=*/false);
}

bool TxoSpenderIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    WriteSpenders(BuildSpenderList(block));
    return true;
}

util::Expected<std::optional<TxoSpender>, std::string> TxoSpenderIndex::ReadSpendingTransaction(const SpenderPosition& pos) const
{
    const FlatFilePos block_pos{pos.file, pos.block_pos};
    AutoFile file{m_chainstate->m_blockman.OpenBlockFile(block_pos, /*read_only=*/true)};
    if (file.IsNull()) return util::Unexpected{std::string{"cannot open block"}};
    std::optional<uint256> block_hash;
    try {
        CBlockHeader header;
        file >> header;
        block_hash = header.GetHash();
        if (!OnFollowedChain(*block_hash)) return std::optional<TxoSpender>{};
        file.ignore(pos.tx_offset);
        CMutableTransaction tx;
        file >> TX_WITH_WITNESS(tx);
        return std::optional{TxoSpender{MakeTransactionRef(std::move(tx)), *block_hash}};
    } catch (const std::exception& e) {
        if (IsLeftover(block_pos, block_hash)) return std::optional<TxoSpender>{};
        return util::Unexpected{std::string{e.what()}};
    }
}

bool TxoSpenderIndex::IsLeftover(const FlatFilePos& pos, const std::optional<uint256>& block_hash) const
{
    if (block_hash) {
        // The block there reads whole: the record's offset is not one of its transactions.
        CBlock block;
        return m_chainstate->m_blockman.ReadBlock(block, pos, *block_hash);
    }
    LOCK(::cs_main);
    try {
        return pos.nPos >= m_chainstate->m_blockman.GetBlockFileInfo(pos.nFile)->nSize;
    } catch (const std::out_of_range&) {
        return true;
    }
}

bool TxoSpenderIndex::OnFollowedChain(const uint256& block_hash) const
{
    LOCK(::cs_main);
    const CBlockIndex* const index{m_chainstate->m_blockman.LookupBlockIndex(block_hash)};
    return index != nullptr && m_chainstate->m_chain.Includes(index);
}

util::Expected<std::optional<TxoSpender>, std::string> TxoSpenderIndex::FindSpender(const COutPoint& outpoint) const
{
    const uint64_t hash{OutpointHash(outpoint)};
    const std::unique_ptr<CDBIterator> it{m_db->NewIterator()};
    for (it->Seek(SpenderKeyStart{hash}); it->Valid(); it->Next()) {
        SpenderKey key;
        if (!it->GetKey(key) || key.outpoint_hash != hash) break;
        auto spender{ReadSpendingTransaction(key.pos)};
        if (!spender) {
            LogError("Deserialize or I/O error - %s", spender.error());
            return util::Unexpected{strprintf("IO error finding spending tx for outpoint %s:%d.", outpoint.hash.GetHex(), outpoint.n)};
        }
        if (!*spender) continue;
        const CTransaction& tx{*(*spender)->tx};
        if (std::ranges::any_of(tx.vin, [&](const CTxIn& in) { return in.prevout == outpoint; })) return std::move(*spender);
    }
    return std::optional<TxoSpender>{};
}
