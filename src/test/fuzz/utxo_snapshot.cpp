// The readers of outside snapshot data: a snapshot file (header and coin
// groups) and the base_blockhash marker of a snapshot chainstate directory.
// A file is either rejected with a message or read whole: then every coin the
// header announced was passed on, each within the base height and the money
// range. A marker gives a hash exactly when it holds at least 32 bytes.
#include <consensus/amount.h>
#include <hash.h>
#include <node/utxo_snapshot.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/regtest.h>
#include <util/check.h>
#include <util/fs.h>

#include <cstdio>
#include <cstring>
#include <ios>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

constexpr int BASE_HEIGHT{1000};

/** The input as a file positioned at its start. */
AutoFile AsFile(fuzz::FuzzBufferType buffer)
{
    std::FILE* file{std::tmpfile()};
    Assert(file);
    if (!buffer.empty()) Assert(std::fwrite(buffer.data(), 1, buffer.size(), file) == buffer.size());
    std::rewind(file);
    return AutoFile{file};
}

std::string SeedFile(uint64_t coin_total, const std::string& groups)
{
    DataStream stream;
    stream << node::SnapshotMetadata{fuzz::RegTestParams().MessageStart(), Hash(std::string{"1"}), coin_total};
    return stream.str() + groups;
}

/** One group of one transaction with one P2PKH-compressed coin at height 5, worth 50 coins. */
std::string OneCoinGroup(uint32_t index)
{
    return std::string(32, '\x11') + '\x01' + static_cast<char>(index) + std::string("\x0a\x32\x00", 3) + std::string(20, '\x22');
}

/** A directory of its own for the marker, removed at exit. */
class MarkerDir
{
public:
    MarkerDir() { fs::create_directories(m_dir); }
    ~MarkerDir()
    {
        std::error_code ignored;
        fs::remove_all(m_dir.parent_path(), ignored);
    }
    const fs::path& path() const { return m_dir; }

private:
    const fs::path m_dir{fs::temp_directory_path() / ("quenta-fuzz-marker-" + std::to_string(getpid())) / "chainstate_snapshot"};
};

} // namespace

FUZZ_TARGET(utxo_snapshot_reader, .seeds = {SeedFile(0, ""), SeedFile(1, OneCoinGroup(0)),
                                            SeedFile(2, OneCoinGroup(0) + OneCoinGroup(1)), SeedFile(1, OneCoinGroup(0) + "x"),
                                            std::string("utxo\xff\x01\x00", 7)})
{
    AutoFile file{AsFile(buffer)};
    node::SnapshotMetadata metadata{{node::SNAPSHOT_VERSION}, fuzz::RegTestParams().MessageStart()};
    try {
        file >> metadata;
    } catch (const std::ios_base::failure&) {
        return;
    }
    uint64_t passed{0};
    const util::Result<void> read{
        node::ReadSnapshotCoins(file, metadata.m_coin_total, BASE_HEIGHT, [&](const COutPoint& outpoint, Coin&& coin, uint64_t before) {
            Assert(before == passed);
            Assert(coin.nHeight <= BASE_HEIGHT && MoneyRange(coin.out.nValue) && outpoint.n != COutPoint::NULL_INDEX);
            ++passed;
            return std::nullopt;
        })};
    Assert(passed <= metadata.m_coin_total);
    if (read) Assert(passed == metadata.m_coin_total);
}

FUZZ_TARGET(snapshot_marker, .seeds = {std::string(32, '\x01'), std::string(31, '\x02'), std::string(33, '\x03'), std::string{}})
{
    static const MarkerDir dir;
    const fs::path marker{dir.path() / node::SNAPSHOT_BLOCKHASH_FILENAME};
    {
        AutoFile file{OpenCFile(marker, "wb")};
        Assert(!file.IsNull());
        if (!buffer.empty()) file.write(std::as_bytes(buffer));
        Assert(file.fclose() == 0);
    }
    const std::optional<uint256> hash{node::ReadSnapshotBaseBlockhash(dir.path())};
    Assert(hash.has_value() == (buffer.size() >= 32));
    if (hash) Assert(std::memcmp(hash->data(), buffer.data(), 32) == 0);
}
