#include <index/blockfilterindex.h>

#include <chain.h>
#include <dbwrapper.h>
#include <hash.h>
#include <index/db_key.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <serialize.h>
#include <streams.h>
#include <undo.h>
#include <util/check.h>
#include <util/syserror.h>

#include <cassert>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

using index_util::DB_BLOCK_HASH;
using index_util::DB_BLOCK_HEIGHT;
using index_util::HashKey;
using index_util::HeightKey;

namespace {

constexpr uint8_t DB_FILTER_POS{'P'};

/** Headers at heights that are multiples of this are cached. */
constexpr int CFCHECKPT_INTERVAL{1000};
/** The header cache stops growing at this many entries. */
constexpr size_t CF_HEADERS_CACHE_MAX_SZ{2000};

using DBVal = BlockFilterIndex::DBVal;

/** The thread name of the index of `filter_type`; empty for the invalid type. */
std::string FilterThreadName(BlockFilterType filter_type)
{
    switch (filter_type) {
    case BlockFilterType::Basic: return "blkfltbscidx";
    case BlockFilterType::Invalid: return "";
    }
    NONFATAL_UNREACHABLE();
}

/**
 * The records of the chain that ends at `stop`, from `start_height` up: one pass over the height
 * records, then the hash records of the blocks whose height another block has taken.
 */
bool LookupRange(CDBWrapper& db, const std::string& index_name, int start_height, const CBlockIndex& stop,
                 std::vector<DBVal>& results)
{
    if (start_height < 0) {
        LogError("start height (%d) is negative", start_height);
        return false;
    }
    if (start_height > stop.nHeight) {
        LogError("start height (%d) is greater than stop height (%d)", start_height, stop.nHeight);
        return false;
    }
    const size_t count{static_cast<size_t>(stop.nHeight - start_height + 1)};
    std::vector<std::pair<uint256, DBVal>> values(count);

    const std::unique_ptr<CDBIterator> it{db.NewIterator()};
    it->Seek(HeightKey{static_cast<uint32_t>(start_height)});
    for (int height{start_height}; height <= stop.nHeight; ++height) {
        HeightKey key;
        if (!it->Valid() || !it->GetKey(key) || key.height != static_cast<uint32_t>(height)) return false;
        if (!it->GetValue(values[height - start_height])) {
            LogError("unable to read value in %s at key (%c, %d)", index_name, DB_BLOCK_HEIGHT, height);
            return false;
        }
        it->Next();
    }

    results.resize(count);
    for (const CBlockIndex* block{&stop}; block && block->nHeight >= start_height; block = block->pprev) {
        const size_t i{static_cast<size_t>(block->nHeight - start_height)};
        const uint256 block_hash{block->GetBlockHash()};
        if (block_hash == values[i].first) {
            results[i] = std::move(values[i].second);
        } else if (!index_util::ReadRecord(db, HashKey{block_hash}, results[i])) {
            LogError("unable to read value in %s at key (%c, %s)", index_name, DB_BLOCK_HASH, block_hash.ToString());
            return false;
        }
    }
    return true;
}

std::map<BlockFilterType, BlockFilterIndex> g_filter_indexes;

} // namespace

BlockFilterIndex::BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type,
                                   const fs::path& indexes_dir, size_t cache_size_bytes, bool memory_only, bool wipe)
    : BaseIndex{std::move(chain), BlockFilterTypeToName(filter_type) + " block filter index", FilterThreadName(filter_type)},
      m_filter_type{filter_type}
{
    const std::string& filter_name{BlockFilterTypeToName(filter_type)};
    if (filter_name.empty()) throw std::invalid_argument{"unknown filter_type"};

    const fs::path path{indexes_dir / "blockfilter" / fs::u8path(filter_name)};
    fs::create_directories(path);
    m_db = std::make_unique<BaseIndex::DB>(path / "db", cache_size_bytes, memory_only, wipe, /*obfuscate=*/false,
                                           /*bloom_filter=*/true);
    m_filter_fileseq = std::make_unique<FlatFileSeq>(path, "fltr", FLTR_FILE_CHUNK_SIZE);
}

BlockFilterIndex::~BlockFilterIndex()
{
    // The sync thread uses the database and the files, which go before the base's own stop would run.
    InterruptSync();
    StopSync();
}

bool BlockFilterIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    if (!index_util::ReadRecord(*m_db, DB_FILTER_POS, m_next_filter_pos)) {
        if (m_db->Exists(DB_FILTER_POS)) {
            LogError("Cannot read current %s state; index may be corrupted", IndexName());
            return false;
        }
        m_next_filter_pos = FlatFilePos{0, 0};
    }
    if (block) {
        const std::optional<uint256> header{ReadFilterHeader(block->height, block->hash)};
        if (!header) {
            LogError("Cannot read last block filter header; index may be corrupted");
            return false;
        }
        m_last_header = *header;
    }
    return true;
}

bool BlockFilterIndex::CustomCommit(CDBBatch& batch)
{
    const FlatFilePos& pos{m_next_filter_pos};
    AutoFile file{m_filter_fileseq->Open(pos)};
    if (file.IsNull()) {
        LogError("Failed to open filter file %d", pos.nFile);
        return false;
    }
    if (!file.Commit()) {
        LogError("Failed to commit filter file %d", pos.nFile);
        (void)file.fclose();
        return false;
    }
    if (file.fclose() != 0) {
        LogError("Failed to close filter file %d after commit: %s", pos.nFile, SysErrorText(errno));
        return false;
    }
    batch.Write(DB_FILTER_POS, pos);
    return true;
}

bool BlockFilterIndex::ReadFilterFromDisk(const FlatFilePos& pos, const uint256& filter_hash, BlockFilter& filter_out) const
{
    AutoFile filein{m_filter_fileseq->Open(pos, /*read_only=*/true)};
    if (filein.IsNull()) return false;
    try {
        uint256 block_hash;
        std::vector<unsigned char> encoded_filter;
        filein >> block_hash >> encoded_filter;
        if (Hash(encoded_filter) != filter_hash) {
            LogError("Checksum mismatch in filter decode.");
            return false;
        }
        filter_out = BlockFilter{GetFilterType(), block_hash, std::move(encoded_filter)};
    } catch (const std::exception& e) {
        LogError("Failed to deserialize block filter from disk: %s", e.what());
        return false;
    }
    return true;
}

size_t BlockFilterIndex::WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter)
{
    assert(filter.GetFilterType() == GetFilterType());
    const std::vector<unsigned char>& encoded{filter.GetEncodedFilter()};
    const size_t data_size{uint256::size() + GetSizeOfCompactSize(encoded.size()) + encoded.size()};

    // A record never straddles two files: finish this one at its last record's end and start the next.
    if (pos.nPos + data_size > MAX_FLTR_FILE_SIZE) {
        AutoFile last_file{m_filter_fileseq->Open(pos)};
        if (last_file.IsNull()) {
            LogError("Failed to open filter file %d", pos.nFile);
            return 0;
        }
        if (!last_file.Truncate(pos.nPos)) {
            LogError("Failed to truncate filter file %d", pos.nFile);
            return 0;
        }
        if (!last_file.Commit()) {
            LogError("Failed to commit filter file %d", pos.nFile);
            (void)last_file.fclose();
            return 0;
        }
        if (last_file.fclose() != 0) {
            LogError("Failed to close filter file %d after commit: %s", pos.nFile, SysErrorText(errno));
            return 0;
        }
        pos = FlatFilePos{pos.nFile + 1, 0};
    }

    bool out_of_space{false};
    (void)m_filter_fileseq->Allocate(pos, data_size, out_of_space);
    if (out_of_space) {
        LogError("out of disk space");
        return 0;
    }
    AutoFile fileout{m_filter_fileseq->Open(pos)};
    if (fileout.IsNull()) {
        LogError("Failed to open filter file %d", pos.nFile);
        return 0;
    }
    fileout << filter.GetBlockHash() << encoded;
    if (fileout.fclose() != 0) {
        LogError("Failed to close filter file %d: %s", pos.nFile, SysErrorText(errno));
        return 0;
    }
    return data_size;
}

std::optional<uint256> BlockFilterIndex::ReadFilterHeader(int height, const uint256& block_hash) const
{
    std::pair<uint256, DBVal> record;
    if (height < 0 || !index_util::ReadRecord(*m_db, HeightKey{static_cast<uint32_t>(height)}, record)) return std::nullopt;
    if (record.first == block_hash) return record.second.header;
    // The height moved on to another branch; a block that was disconnected kept its record under its hash.
    DBVal by_hash;
    if (index_util::ReadRecord(*m_db, HashKey{block_hash}, by_hash)) return by_hash.header;
    LogError("previous block header belongs to unexpected block %s; expected %s", record.first.ToString(), block_hash.ToString());
    return std::nullopt;
}

bool BlockFilterIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    const BlockFilter filter{m_filter_type, *Assert(block.data), *Assert(block.undo)};
    const uint256 header{filter.ChainFilterHeader(m_last_header)};
    if (!StoreFilter(filter, static_cast<uint32_t>(block.height), header)) return false;
    m_last_header = header;
    return true;
}

bool BlockFilterIndex::StoreFilter(const BlockFilter& filter, uint32_t height, const uint256& filter_header)
{
    const size_t bytes_written{WriteFilterToDisk(m_next_filter_pos, filter)};
    if (bytes_written == 0) return false;

    // The record goes in only once the filter is in the file, so a reader that finds it finds the filter.
    CDBBatch batch{*m_db};
    batch.Write(HeightKey{height},
                std::pair{filter.GetBlockHash(), DBVal{.hash = filter.ComputeFilterHash(), .header = filter_header, .pos = m_next_filter_pos}});
    m_db->WriteBatch(batch, /*sync=*/false);

    m_next_filter_pos.nPos += bytes_written;
    return true;
}

bool BlockFilterIndex::CustomRemove(const interfaces::BlockInfo& block)
{
    CDBBatch batch{*m_db};
    {
        const std::unique_ptr<CDBIterator> it{m_db->NewIterator()};
        if (!index_util::CopyHeightIndexToHashIndex<DBVal>(*it, batch, IndexName(), block.height)) return false;
    }
    batch.Write(DB_FILTER_POS, m_next_filter_pos);
    m_db->WriteBatch(batch, /*sync=*/false);

    const std::optional<uint256> prev_header{ReadFilterHeader(block.height - 1, *Assert(block.prev_hash))};
    m_last_header = *Assert(prev_header);
    return true;
}

bool BlockFilterIndex::ReadFilterForBlock(const CBlockIndex& block, BlockFilter& filter_out) const
{
    DBVal entry;
    if (!index_util::LookupBlockRecord(*m_db, block.GetBlockHash(), block.nHeight, entry)) return false;
    return ReadFilterFromDisk(entry.pos, entry.hash, filter_out);
}

bool BlockFilterIndex::LookupFilterHeaderCached(const CBlockIndex& block, uint256& header_out)
{
    LOCK(m_cs_headers_cache);
    const bool is_checkpoint{block.nHeight % CFCHECKPT_INTERVAL == 0};
    const uint256 block_hash{block.GetBlockHash()};
    if (is_checkpoint) {
        if (const auto it{m_headers_cache.find(block_hash)}; it != m_headers_cache.end()) {
            header_out = it->second;
            return true;
        }
    }
    DBVal entry;
    if (!index_util::LookupBlockRecord(*m_db, block_hash, block.nHeight, entry)) return false;
    if (is_checkpoint && m_headers_cache.size() < CF_HEADERS_CACHE_MAX_SZ) m_headers_cache.emplace(block_hash, entry.header);
    header_out = entry.header;
    return true;
}

bool BlockFilterIndex::ReadFilterRange(int start_height, const CBlockIndex& stop, std::vector<BlockFilter>& filters_out) const
{
    std::vector<DBVal> entries;
    if (!LookupRange(*m_db, IndexName(), start_height, stop, entries)) return false;
    filters_out.resize(entries.size());
    for (size_t i{0}; i < entries.size(); ++i) {
        if (!ReadFilterFromDisk(entries[i].pos, entries[i].hash, filters_out[i])) return false;
    }
    return true;
}

bool BlockFilterIndex::ReadFilterHashRange(int start_height, const CBlockIndex& stop, std::vector<uint256>& hashes_out) const
{
    std::vector<DBVal> entries;
    if (!LookupRange(*m_db, IndexName(), start_height, stop, entries)) return false;
    hashes_out.clear();
    hashes_out.reserve(entries.size());
    for (const DBVal& entry : entries) hashes_out.push_back(entry.hash);
    return true;
}

BlockFilterIndex* FindBlockFilterIndex(BlockFilterType filter_type)
{
    const auto it{g_filter_indexes.find(filter_type)};
    return it != g_filter_indexes.end() ? &it->second : nullptr;
}

void VisitBlockFilterIndexes(const std::function<void(BlockFilterIndex&)>& fn)
{
    for (auto& [type, index] : g_filter_indexes) fn(index);
}

bool CreateBlockFilterIndex(const std::function<std::unique_ptr<interfaces::Chain>()>& make_chain,
                            BlockFilterType filter_type, const fs::path& indexes_dir, size_t cache_size_bytes,
                            bool memory_only, bool wipe)
{
    // Checked first: a second index of the type would open the same database, which refuses a second opener.
    if (g_filter_indexes.contains(filter_type)) return false;
    g_filter_indexes.emplace(std::piecewise_construct, std::forward_as_tuple(filter_type),
                             std::forward_as_tuple(make_chain(), filter_type, indexes_dir, cache_size_bytes, memory_only, wipe));
    return true;
}

void DestroyBlockFilterIndexes()
{
    g_filter_indexes.clear();
}
