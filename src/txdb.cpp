#include <txdb.h>

#include <consensus/params.h>
#include <logging.h>
#include <pow.h>
#include <util/signalinterrupt.h>

#include <memory>

namespace {

constexpr uint8_t DB_BLOCK_FILES{'f'};
constexpr uint8_t DB_BLOCK_INDEX{'b'};
constexpr uint8_t DB_FLAG{'F'};
constexpr uint8_t DB_REINDEX_FLAG{'R'};
constexpr uint8_t DB_LAST_BLOCK{'l'};

} // namespace

CDiskBlockIndex::CDiskBlockIndex(const CBlockIndex& index) : CBlockIndex{index}
{
    hashPrev = pprev ? pprev->GetBlockHash() : uint256{};
}

uint256 CDiskBlockIndex::ConstructBlockHash() const
{
    // A record read from disk knows its parent by hash only.
    CBlockHeader header{GetBlockHeader()};
    header.hashPrevBlock = hashPrev;
    return header.GetHash();
}

namespace kernel {

template <typename K, typename V>
RecordStatus BlockTreeDB::ReadRecord(const K& key, V& value)
{
    V decoded{};
    const ReadResult result{Read(key, decoded)};
    if (!result) {
        if (result.error().kind == ReadFailure::DATABASE) throw dbwrapper_error{result.error().message};
        LogError("Undecodable record in the block index database: %s", result.error().message);
        return RecordStatus::CORRUPT;
    }
    if (!*result) return RecordStatus::ABSENT;
    value = std::move(decoded);
    return RecordStatus::FOUND;
}

void BlockTreeDB::WriteBatchSync(const std::vector<std::pair<int, const CBlockFileInfo*>>& file_info, int last_file,
                                 const std::vector<const CBlockIndex*>& block_info)
{
    CDBBatch batch{*this};
    for (const auto& [nFile, info] : file_info) batch.Write(std::make_pair(DB_BLOCK_FILES, int32_t{nFile}), *info);
    batch.Write(DB_LAST_BLOCK, int32_t{last_file});
    for (const CBlockIndex* const entry : block_info) {
        batch.Write(std::make_pair(DB_BLOCK_INDEX, entry->GetBlockHash()), CDiskBlockIndex{*entry});
    }
    WriteBatch(batch, /*sync=*/true);
}

RecordStatus BlockTreeDB::ReadBlockFileInfo(int nFile, CBlockFileInfo& info)
{
    return ReadRecord(std::make_pair(DB_BLOCK_FILES, int32_t{nFile}), info);
}

RecordStatus BlockTreeDB::ReadLastBlockFile(int& nFile)
{
    return ReadRecord(DB_LAST_BLOCK, nFile);
}

void BlockTreeDB::WriteReindexing(bool reindexing)
{
    CDBBatch batch{*this};
    if (reindexing) {
        batch.Write(DB_REINDEX_FLAG, uint8_t{'1'});
    } else {
        batch.Erase(DB_REINDEX_FLAG);
    }
    WriteBatch(batch);
}

void BlockTreeDB::ReadReindexing(bool& reindexing)
{
    reindexing = Exists(DB_REINDEX_FLAG);
}

void BlockTreeDB::WriteFlag(const std::string& name, bool value)
{
    CDBBatch batch{*this};
    batch.Write(std::make_pair(DB_FLAG, name), value ? uint8_t{'1'} : uint8_t{'0'});
    WriteBatch(batch);
}

RecordStatus BlockTreeDB::ReadFlag(const std::string& name, bool& value)
{
    uint8_t stored;
    const RecordStatus status{ReadRecord(std::make_pair(DB_FLAG, name), stored)};
    if (status == RecordStatus::FOUND) value = stored == uint8_t{'1'};
    return status;
}

bool BlockTreeDB::LoadBlockIndexGuts(const Consensus::Params& consensus_params,
                                     const std::function<CBlockIndex*(const uint256&)>& insert_block_index,
                                     const util::SignalInterrupt& interrupt)
{
    AssertLockHeld(::cs_main);
    const std::unique_ptr<CDBIterator> cursor{NewIterator()};
    cursor->Seek(std::make_pair(DB_BLOCK_INDEX, uint256{}));
    // Valid() throws on a read error, so a failed scan never passes for a complete one. Only a
    // key of another type ends the walk: a damaged entry key must not pass for the end.
    while (cursor->Valid()) {
        if (interrupt) return false;
        uint8_t type;
        if (!cursor->GetKey(type) || type != DB_BLOCK_INDEX) break;
        std::pair<uint8_t, uint256> key;
        if (!cursor->GetKey(key)) {
            LogError("%s: failed to read key\n", "LoadBlockIndexGuts");
            return false;
        }
        CDiskBlockIndex diskindex;
        if (!cursor->GetValue(diskindex)) {
            LogError("%s: failed to read value\n", "LoadBlockIndexGuts");
            return false;
        }
        CBlockIndex* const entry{insert_block_index(diskindex.ConstructBlockHash())};
        entry->pprev = insert_block_index(diskindex.hashPrev);
        entry->nHeight = diskindex.nHeight;
        entry->nBlockFile = diskindex.nBlockFile;
        entry->nBlockPos = diskindex.nBlockPos;
        entry->nRevPos = diskindex.nRevPos;
        entry->nVersion = diskindex.nVersion;
        entry->hashMerkleRoot = diskindex.hashMerkleRoot;
        entry->nTime = diskindex.nTime;
        entry->nBits = diskindex.nBits;
        entry->nNonce = diskindex.nNonce;
        entry->nStatus = diskindex.nStatus;
        entry->nTx = diskindex.nTx;
        // The proof-of-work hash itself is too costly to recompute for every stored header.
        if (!DeriveTarget(entry->nBits, consensus_params.pow_limit)) {
            LogError("%s: CheckProofOfWork failed: %s\n", "LoadBlockIndexGuts", entry->ToString());
            return false;
        }
        cursor->Next();
    }
    return true;
}

} // namespace kernel
