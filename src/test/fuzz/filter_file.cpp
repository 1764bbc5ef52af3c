// The block-filter index's reader of its filter files on arbitrary file
// contents: a record reads back only under the filter hash of the bytes it
// holds, and then exactly as a filter built from those bytes.
#include <blockfilter.h>
#include <flatfile.h>
#include <hash.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>
#include <util/fs.h>

#include <fstream>
#include <ios>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/** An index over a directory of its own, removed at exit; its database lives in memory and it never runs. */
class FilterFiles
{
public:
    FilterFiles()
    {
        std::error_code ec;
        const fs::path base{fs::is_directory("/dev/shm", ec) ? fs::path{"/dev/shm"} : fs::temp_directory_path()};
        m_dir = base / ("fuzz_filter_file_" + std::to_string(getpid()));
        m_index = std::make_unique<BlockFilterIndex>(nullptr, BlockFilterType::Basic, m_dir, 1 << 20, /*memory_only=*/true);
    }
    ~FilterFiles()
    {
        m_index.reset();
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    const BlockFilterIndex& Index() const { return *m_index; }
    fs::path File() const { return m_dir / "blockfilter" / "basic" / "fltr00000.dat"; }

private:
    fs::path m_dir;
    std::unique_ptr<BlockFilterIndex> m_index;
};

/** What a record's bytes hold: its filter bytes when they parse, the filter when those decode into one. */
struct Record {
    std::optional<std::vector<unsigned char>> encoded;
    std::optional<BlockFilter> filter;
};

Record DecodeRecord(fuzz::FuzzBufferType buffer)
{
    Record record;
    SpanReader reader{buffer};
    try {
        uint256 block_hash;
        std::vector<unsigned char> encoded;
        reader >> block_hash >> encoded;
        record.encoded = encoded;
        record.filter = BlockFilter{BlockFilterType::Basic, block_hash, std::move(encoded)};
    } catch (const std::exception&) {
    }
    return record;
}

} // namespace

FUZZ_TARGET(filter_file_record, .seeds = {std::string(32, '\x11') + std::string{"\x01\x00", 2},
                                          std::string(32, '\x22') + std::string{"\x04\x01\x1c\x80\x00", 5},
                                          std::string(32, '\x33') + "\xfd\x00\x01"})
{
    static const FilterFiles files;
    {
        std::ofstream out{files.File(), std::ios::binary | std::ios::trunc};
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    }
    const Record record{DecodeRecord(buffer)};
    const std::optional<BlockFilter>& expected{record.filter};
    BlockFilter read;
    // Under the hash of the filter bytes, only a record that decodes reads back, and as decoded.
    const uint256 filter_hash{record.encoded ? Hash(*record.encoded) : Hash(fuzz::AsBytes(buffer))};
    const bool ok{files.Index().ReadFilterFromDisk(FlatFilePos{0, 0}, filter_hash, read)};
    Assert(ok == expected.has_value());
    if (ok) {
        Assert(read.GetBlockHash() == expected->GetBlockHash());
        Assert(read.GetEncodedFilter() == expected->GetEncodedFilter());
        Assert(read.GetFilterType() == BlockFilterType::Basic);
    }
    // Under any other hash nothing reads back.
    Assert(!files.Index().ReadFilterFromDisk(FlatFilePos{0, 0}, uint256{}, read) || filter_hash == uint256{});
}
