// The readers of the block and undo files on arbitrary file contents. A block
// record reads back only when its stored size is exactly a block's, and then
// as the bytes stored; undo data reads back only under a checksum that matches
// the bytes it was decoded from.
#include <hash.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/undo_storage.h>
#include <primitives/block.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/regtest.h>
#include <undo.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/readwritefile.h>
#include <util/signalinterrupt.h>

#include <cstdio>
#include <ios>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/** Memory-backed storage where the system has it: every input rewrites and reopens the files. */
fs::path ScratchBase()
{
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) ? fs::path{"/dev/shm"} : fs::temp_directory_path();
}

/** A block manager over a blocks directory of its own, removed at exit; its index lives in memory. */
class BlockFiles
{
public:
    BlockFiles()
    {
        fs::create_directories(m_dir);
        m_manager = std::make_unique<node::BlockManager>(
            m_interrupt, node::BlockManager::Options{
                             .chainparams = fuzz::RegTestParams(),
                             .use_xor = false,
                             .blocks_dir = m_dir,
                             .notifications = m_notifications,
                             .block_tree_db_params = {.path = m_dir / "index", .cache_size_bytes = 1 << 20, .memory_only = true},
                         });
    }
    ~BlockFiles()
    {
        m_manager.reset();
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    const node::BlockManager& Manager() const { return *m_manager; }
    fs::path BlockFile() const { return m_dir / "blk00000.dat"; }

private:
    const fs::path m_dir{ScratchBase() / ("quenta-fuzz-blocks-" + std::to_string(getpid()))};
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<node::BlockManager> m_manager;
};

BlockFiles& Files()
{
    static BlockFiles files;
    return files;
}

std::string GenesisRecord()
{
    DataStream stream;
    const CBlock& genesis{fuzz::RegTestParams().GenesisBlock()};
    stream << fuzz::RegTestParams().MessageStart() << static_cast<uint32_t>(SerializedSize(TX_WITH_WITNESS(genesis)))
           << TX_WITH_WITNESS(genesis);
    return {reinterpret_cast<const char*>(stream.data()), stream.size()};
}

uint32_t ReadLE32At(fuzz::FuzzBufferType buffer, size_t offset)
{
    uint32_t value{0};
    for (size_t i{0}; i < 4; ++i) value |= uint32_t{buffer[offset + i]} << (8 * i);
    return value;
}

/** The parent block hash the undo checksums are taken with. */
const uint256 UNDO_PARENT{uint256::FromHex(std::string(64, 'a')).value()};

/** The checksum undo data is stored with: the hash of the parent's hash and the data. */
uint256 UndoChecksum(std::span<const std::byte> data)
{
    HashWriter hasher;
    hasher << UNDO_PARENT;
    hasher.write(data);
    return hasher.GetHash();
}

/** Undo data followed by its correct checksum. */
std::string UndoSeed(const std::string& data)
{
    const uint256 checksum{UndoChecksum(std::as_bytes(std::span{data}))};
    return data + std::string(reinterpret_cast<const char*>(checksum.data()), checksum.size());
}

/** A read-only stream over the bytes; null for no bytes. */
AutoFile MemoryFile(std::vector<uint8_t>& bytes)
{
    return AutoFile{bytes.empty() ? nullptr : fmemopen(bytes.data(), bytes.size(), "rb")};
}

} // namespace

FUZZ_TARGET(block_file_record, .seeds = {GenesisRecord(), GenesisRecord().substr(0, 100), GenesisRecord() + GenesisRecord()})
{
    const std::string contents{fuzz::AsText(buffer)};
    Assert(WriteFileText(Files().BlockFile(), contents));
    const node::BlockManager& manager{Files().Manager()};
    const FlatFilePos pos{0, node::STORAGE_HEADER_BYTES};

    const node::ReadRawBlockResult raw{manager.ReadRawBlock(pos)};
    if (raw) {
        // The stored size, exactly one block, and the bytes as stored.
        Assert(raw->size() == ReadLE32At(buffer, 4));
        Assert(SerializedBlockLength(*raw) == raw->size());
        Assert(std::ranges::equal(*raw, fuzz::AsBytes(buffer.subspan(8, raw->size()))));
    }
    for (const auto& [offset, length] : {std::pair<uint64_t, uint64_t>{0, 80}, {79, 2}, {1, 1}}) {
        const node::ReadRawBlockResult part{manager.ReadRawBlock(pos, std::make_pair(offset, length))};
        if (part) Assert(std::ranges::equal(*part, fuzz::AsBytes(buffer.subspan(8 + offset, length))));
    }
    CBlock block;
    if (manager.ReadBlock(block, pos)) {
        Assert(raw);
        DataStream written;
        written << TX_WITH_WITNESS(block);
        Assert(std::ranges::equal(written, *raw));
    }
}

FUZZ_TARGET(undo_record, .seeds = {UndoSeed(std::string("\x00", 1)), UndoSeed(std::string("\x01\x01\x02\x00\x00\x07\x51", 7)),
                                   std::string("\x01\x01\x03\x00\x00", 5) + std::string(20, '\x11')})
{    std::vector<uint8_t> bytes{buffer.begin(), buffer.end()};
    AutoFile file{MemoryFile(bytes)};
    if (file.IsNull()) return;
    CBlockUndo undo;
    const bool read{node::ReadUndoData(file, FlatFilePos{0, 8}, UNDO_PARENT, undo)};

    // What the reader must have decided: the data decodes, and the 32 bytes after it are the
    // hash of the parent and those bytes.
    SpanReader reader{buffer};
    CBlockUndo expected;
    bool valid{false};
    try {
        reader >> expected;
        const size_t length{buffer.size() - reader.size()};
        uint256 checksum;
        reader >> checksum;
        valid = checksum == UndoChecksum(fuzz::AsBytes(buffer.first(length)));
    } catch (const std::ios_base::failure&) {
    }
    Assert(read == valid);
    if (read) Assert(SerializedSize(undo) == SerializedSize(expected) && undo.vtxundo.size() == expected.vtxundo.size());
}
