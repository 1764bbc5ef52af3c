#include <index/txindex.h>

#include <chain.h>
#include <crypto/common.h>
#include <dbwrapper.h>
#include <flatfile.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <random.h>
#include <streams.h>
#include <sync.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <validation.h>

#include <algorithm>
#include <bit>
#include <string>
#include <utility>
#include <vector>

std::unique_ptr<TxIndex> g_transaction_index;

namespace {

constexpr uint8_t DB_BLOCK_BY_HASH{'h'};
constexpr uint8_t DB_BLOCK_BY_SEQ{'s'};
constexpr uint8_t DB_LEGACY_TX{'t'};
const std::string DB_SALT{"txid_hash_salt"};
const std::string DB_NEXT_SEQ{"next_block_seq"};
const std::string DB_BEST_BLOCK_V2{"best_block_v2"};

/** Size of a block header in the block files. */
constexpr uint32_t HEADER_SIZE{80};

struct Salt {
    uint64_t k0{0};
    uint64_t k1{0};
    SERIALIZE_METHODS(Salt, obj) { READWRITE(obj.k0, obj.k1); }
};

/** The key of a block's hash by its sequence number: 's', VARINT(sequence). */
struct BlockSeqKey {
    uint32_t seq{0};
    SERIALIZE_METHODS(BlockSeqKey, obj)
    {
        uint8_t prefix{DB_BLOCK_BY_SEQ};
        READWRITE(prefix, Using<VarIntFormatter<>>(obj.seq));
    }
};

/** A lookup candidate: where the transaction would be, and how its block ranks. */
struct TxCandidate {
    FlatFilePos pos;
    uint256 block_hash;
    uint32_t block_seq{0};
    bool in_active_chain{false};
};

constexpr uint64_t SipRotl(uint64_t x, int b) { return std::rotl(x, b); }

void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3)
{
    v0 += v1; v1 = SipRotl(v1, 13); v1 ^= v0; v0 = SipRotl(v0, 32);
    v2 += v3; v3 = SipRotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = SipRotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = SipRotl(v1, 17); v1 ^= v2; v2 = SipRotl(v2, 32);
}

} // namespace

TxIndex::DB::DB(const fs::path& indexes_dir, size_t cache_size_bytes, bool memory_only, bool wipe)
    : DB{indexes_dir / "txindex", cache_size_bytes, memory_only, wipe,
         /*legacy=*/!memory_only && !wipe && DatabaseHasKeyWithPrefix(indexes_dir / "txindex", DB_LEGACY_TX)}
{
}

TxIndex::DB::DB(const fs::path& path, size_t cache_size_bytes, bool memory_only, bool wipe, bool legacy)
    : BaseIndex::DB{path, cache_size_bytes, memory_only, wipe, /*obfuscate=*/false, /*bloom_filter=*/legacy},
      m_path{path}, m_legacy{legacy}
{

    Salt salt;
    uint32_t next_seq;
    const ReadResult salt_read{Read(DB_SALT, salt)};
    const ReadResult seq_read{Read(DB_NEXT_SEQ, next_seq)};
    for (const ReadResult* read : {&salt_read, &seq_read}) {
        if (!*read && read->error().kind == ReadFailure::DATABASE) throw dbwrapper_error{read->error().message};
    }
    bool have_salt{salt_read && *salt_read};
    if (!salt_read || !seq_read) {
        // A new salt would make every entry unreachable, a restarted counter would hand out
        // sequence numbers of indexed blocks again: start over instead.
        LogError("txindex database at %s has an undecodable %s record; wiping it to rebuild the index from the genesis block",
                 PathToString(m_path), !salt_read ? "salt" : "block sequence");
        EraseAllRecords();
        m_legacy = false;
        have_salt = false;
    }
    if (!have_salt) {
        FastRandomContext rng;
        salt.k0 = rng.Next64();
        salt.k1 = rng.Next64();
        CDBBatch batch{*this};
        batch.Write(DB_SALT, salt);
        WriteBatch(batch, /*sync=*/true);
    }
    m_hasher_state = {salt.k0 ^ 0x736f6d6570736575ULL, salt.k1 ^ 0x646f72616e646f6dULL, salt.k0 ^ 0x6c7967656e657261ULL,
                      salt.k1 ^ 0x7465646279746573ULL};
}

uint64_t TxIndex::DB::TxidHash(const Txid& txid) const
{
    const unsigned char* const id{txid.ToUint256().data()};
    const uint64_t m0{ReadLE64(id)}, m1{ReadLE64(id + 8)}, m2{ReadLE64(id + 16)}, m3{ReadLE64(id + 24)};
    auto [v0, v1, v2, v3] = m_hasher_state;
    v0 ^= m1;
    v1 ^= m2;
    v2 ^= m3;
    v3 ^= m0;
    SipRound(v0, v1, v2, v3);
    v0 ^= m0;
    v1 ^= m1;
    v2 ^= m2;
    v3 ^= m3;
    v2 ^= 0x6465646461706e75ULL;
    for (int i{0}; i < 3; ++i) SipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

CBlockLocator TxIndex::DB::ReadIndexLocator() const
{
    CBlockLocator locator;
    const ReadResult read{Read(DB_BEST_BLOCK_V2, locator)};
    if (!read && read.error().kind == ReadFailure::DATABASE) throw dbwrapper_error{read.error().message};
    if (read && *read) return locator;
    return BaseIndex::DB::ReadIndexLocator();
}

void TxIndex::DB::WriteIndexLocator(CDBBatch& batch, const CBlockLocator& locator)
{
    batch.Write(DB_BEST_BLOCK_V2, locator);
}

bool TxIndex::DB::WriteBlockEntries(const interfaces::BlockInfo& block)
{
    if (Exists(std::pair{DB_BLOCK_BY_HASH, block.hash})) return true;
    uint32_t seq{0};
    if (const ReadResult read{Read(DB_NEXT_SEQ, seq)}; !read) {
        if (read.error().kind == ReadFailure::DATABASE) throw dbwrapper_error{read.error().message};
        LogError("txindex block sequence counter does not decode: %s", read.error().message);
        return false;
    }

    CDBBatch batch{*this};
    batch.Write(std::pair{DB_BLOCK_BY_HASH, block.hash}, seq);
    batch.Write(BlockSeqKey{seq}, block.hash);
    batch.Write(DB_NEXT_SEQ, seq + 1);
    const CBlock& data{*Assert(block.data)};
    uint32_t offset{HEADER_SIZE + GetSizeOfCompactSize(data.vtx.size())};
    for (const CTransactionRef& tx : data.vtx) {
        batch.Write(TxEntryKey{.hash_prefix = TxidHash(tx->GetHash()) >> 24, .block_seq = seq, .offset = offset},
                    std::span<const std::byte>{});
        offset += tx->GetTotalSize();
    }
    WriteBatch(batch, /*sync=*/false);
    return true;
}

TxIndex::TxIndex(std::unique_ptr<interfaces::Chain> chain, const fs::path& indexes_dir, size_t cache_size_bytes,
                 bool memory_only, bool wipe)
    : TxIndex{std::move(chain), std::make_unique<DB>(indexes_dir, cache_size_bytes, memory_only, wipe)}
{
}

TxIndex::TxIndex(std::unique_ptr<interfaces::Chain> chain, std::unique_ptr<DB> db)
    : BaseIndex{std::move(chain), "txindex", "txidx"}, m_db{std::move(db)}
{
    if (m_db->HasLegacyEntries()) {
        LogInfo("txindex contains entries in the legacy format, which uses excessive disk space. To reclaim disk "
                "space, stop the node, delete %s and restart to rebuild the index.",
                PathToString(m_db->Path()));
    }
}

TxIndex::~TxIndex()
{
    // The sync thread uses the database, which goes before the base's own stop would run.
    InterruptSync();
    StopSync();
}

bool TxIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    // The genesis block's outputs cannot be spent and its transactions are never looked up.
    if (block.height == 0) return true;
    assert(block.data);
    return m_db->WriteBlockEntries(block);
}

std::optional<TxIndexResult> TxIndex::FindTx(const Txid& txid) const
{
    const uint64_t prefix{m_db->TxidHash(txid) >> 24};
    std::vector<TxCandidate> candidates;
    {
        const std::unique_ptr<CDBIterator> it{m_db->NewIterator()};
        for (it->Seek(TxEntryKey{.hash_prefix = prefix}); it->Valid(); it->Next()) {
            TxEntryKey key;
            if (!it->GetKey(key) || key.hash_prefix != prefix) break;
            uint256 block_hash;
            const CDBWrapper::ReadResult read{m_db->Read(BlockSeqKey{key.block_seq}, block_hash)};
            if (!read && read.error().kind == CDBWrapper::ReadFailure::DATABASE) throw dbwrapper_error{read.error().message};
            if (!read || !*read) {
                LogWarning("Block sequence %u not found for txid %s", key.block_seq, txid.ToString());
                continue;
            }
            LOCK(::cs_main);
            const CBlockIndex* const index{m_chainstate->m_blockman.LookupBlockIndex(block_hash)};
            if (index == nullptr) {
                LogWarning("Block index entry %s not found for txid %s", block_hash.ToString(), txid.ToString());
                continue;
            }
            if (!(index->nStatus & BLOCK_HAVE_DATA)) continue;
            const FlatFilePos block_pos{index->GetBlockPosition()};
            candidates.push_back({.pos = FlatFilePos{block_pos.nFile, block_pos.nPos + key.offset},
                                  .block_hash = block_hash,
                                  .block_seq = key.block_seq,
                                  .in_active_chain = m_chainstate->m_chain.Includes(index)});
        }
    }
    std::ranges::sort(candidates, [](const TxCandidate& a, const TxCandidate& b) {
        if (a.in_active_chain != b.in_active_chain) return a.in_active_chain;
        return a.block_seq > b.block_seq;
    });
    for (const TxCandidate& candidate : candidates) {
        AutoFile file{m_chainstate->m_blockman.OpenBlockFile(candidate.pos, /*read_only=*/true)};
        if (file.IsNull()) {
            LogWarning("OpenBlockFile failed for txid %s", txid.ToString());
            continue;
        }
        CMutableTransaction tx;
        try {
            file >> TX_WITH_WITNESS(tx);
        } catch (const std::exception& e) {
            LogWarning("Deserialize or I/O error - %s", e.what());
            continue;
        }
        if (tx.GetHash() == txid) return TxIndexResult{candidate.block_hash, MakeTransactionRef(std::move(tx))};
    }
    return m_db->HasLegacyEntries() ? FindLegacyTx(txid) : std::nullopt;
}

std::optional<TxIndexResult> TxIndex::FindLegacyTx(const Txid& txid) const
{
    LegacyTxPosition pos;
    const CDBWrapper::ReadResult read{m_db->Read(std::pair{DB_LEGACY_TX, txid.ToUint256()}, pos)};
    if (!read && read.error().kind == CDBWrapper::ReadFailure::DATABASE) throw dbwrapper_error{read.error().message};
    if (!read || !*read) return std::nullopt;
    AutoFile file{m_chainstate->m_blockman.OpenBlockFile(FlatFilePos{pos.file, pos.block_pos}, /*read_only=*/true)};
    if (file.IsNull()) {
        LogError("OpenBlockFile failed");
        return std::nullopt;
    }
    CBlockHeader header;
    CMutableTransaction tx;
    try {
        file >> header;
        file.ignore(pos.tx_offset);
        file >> TX_WITH_WITNESS(tx);
    } catch (const std::exception& e) {
        LogError("Deserialize or I/O error - %s", e.what());
        return std::nullopt;
    }
    if (tx.GetHash() != txid) {
        LogError("txid mismatch");
        return std::nullopt;
    }
    return TxIndexResult{header.GetHash(), MakeTransactionRef(std::move(tx))};
}
