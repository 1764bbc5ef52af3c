// Writing and reading 1 MB blocks through the block files, against writing
// and reading the same bytes with plain C file calls on the same disk: the
// difference is the cost of the record format, the obfuscation, the
// pre-allocation and (for reads) decoding and checking the block.
//
// The files go to a fresh directory under the system's temporary directory;
// set TMPDIR to measure another disk.
#include <crypto/sha256.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <primitives/block.h>
#include <streams.h>
#include <util/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr size_t BLOCKS{64};

/** A block of about 1 MB: 100 transactions with 10 kB input scripts. */
CBlock OneMegabyteBlock(uint32_t nonce)
{
    CBlock block;
    block.nBits = 0x207fffff;
    block.nNonce = nonce;
    for (uint32_t n{0}; n < 100; ++n) {
        CMutableTransaction tx;
        tx.vin.resize(1);
        const std::vector<unsigned char> script(10'000, static_cast<unsigned char>(n));
        tx.vin[0].scriptSig = CScript(script.begin(), script.end());
        tx.vout.emplace_back(1000 + n, CScript{});
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    return block;
}

/** A temporary directory with a block manager in it, removed afterwards. */
class Storage
{
public:
    Storage()
    {
        std::string templ{(fs::temp_directory_path() / "quenta_bench_XXXXXX").string()};
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error{"mkdtemp failed"};
        m_dir = templ;
        fs::create_directories(m_dir / "blocks");
        m_manager = std::make_unique<node::BlockManager>(
            m_interrupt, node::BlockManager::Options{
                             .chainparams = *m_params,
                             .blocks_dir = m_dir / "blocks",
                             .notifications = m_notifications,
                             .block_tree_db_params = {.path = m_dir / "blocks" / "index", .cache_size_bytes = 1 << 20, .memory_only = true},
                         });
    }
    ~Storage()
    {
        m_manager.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    node::BlockManager& manager() { return *m_manager; }
    const fs::path& dir() const { return m_dir; }

private:
    fs::path m_dir;
    util::SignalInterrupt m_interrupt;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    kernel::Notifications m_notifications;
    std::unique_ptr<node::BlockManager> m_manager;
};

std::vector<std::byte> Serialized(const CBlock& block)
{
    DataStream stream{};
    stream << TX_WITH_WITNESS(block);
    return {stream.begin(), stream.end()};
}

void BlockFileWrite(benchmark::State& state)
{
    Storage storage;
    const CBlock block{OneMegabyteBlock(0)};
    const size_t size{Serialized(block).size()};
    for (auto _ : state) {
        LOCK(::cs_main);
        if (storage.manager().WriteBlock(block, 1).IsNull()) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

/** The same bytes appended with fopen, fwrite and fclose, as the block writer opens and closes its file. */
void RawFileWrite(benchmark::State& state)
{
    Storage storage;
    const std::vector<std::byte> bytes{Serialized(OneMegabyteBlock(0))};
    const fs::path path{storage.dir() / "raw.dat"};
    for (auto _ : state) {
        FILE* file{std::fopen(path.c_str(), "ab")};
        if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
            state.SkipWithError("write failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

/** Positions of BLOCKS stored blocks, each read once (and its proof of work remembered) before timing. */
std::vector<FlatFilePos> StoreBlocks(Storage& storage)
{
    std::vector<FlatFilePos> positions;
    for (uint32_t n{0}; n < BLOCKS; ++n) {
        LOCK(::cs_main);
        positions.push_back(storage.manager().WriteBlock(OneMegabyteBlock(n), 1));
    }
    return positions;
}

void BlockFileRead(benchmark::State& state)
{
    // Decoding hashes every transaction: use the fastest transforms, as the node does.
    state.SetLabel(SHA256AutoDetect());
    Storage storage;
    const std::vector<FlatFilePos> positions{StoreBlocks(storage)};
    // Blocks whose header misses the target are left out; the others have their proof of work
    // checked (and remembered, as the node does) here.
    std::vector<FlatFilePos> passing;
    for (const FlatFilePos& pos : positions) {
        CBlock block;
        if (storage.manager().ReadBlock(block, pos)) passing.push_back(pos);
    }
    size_t i{0}, bytes{0};
    for (auto _ : state) {
        CBlock block;
        if (!storage.manager().ReadBlock(block, passing[i++ % passing.size()])) state.SkipWithError("read failed");
        bytes += SerializedSize(TX_WITH_WITNESS(block));
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BlockFileReadRaw(benchmark::State& state)
{
    Storage storage;
    const std::vector<FlatFilePos> positions{StoreBlocks(storage)};
    size_t i{0}, bytes{0};
    for (auto _ : state) {
        const node::ReadRawBlockResult data{storage.manager().ReadRawBlock(positions[i++ % positions.size()])};
        if (!data) state.SkipWithError("read failed");
        bytes += data->size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

/** The same bytes read back with fopen, fseek and fread. */
void RawFileRead(benchmark::State& state)
{
    Storage storage;
    const std::vector<std::byte> bytes{Serialized(OneMegabyteBlock(0))};
    const fs::path path{storage.dir() / "raw.dat"};
    {
        FILE* file{std::fopen(path.c_str(), "wb")};
        for (size_t n{0}; n < BLOCKS; ++n) std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    std::vector<std::byte> buffer(bytes.size());
    size_t i{0};
    for (auto _ : state) {
        FILE* file{std::fopen(path.c_str(), "rb")};
        if (file == nullptr || std::fseek(file, static_cast<long>((i++ % BLOCKS) * bytes.size()), SEEK_SET) != 0 ||
            std::fread(buffer.data(), 1, buffer.size(), file) != buffer.size() || std::fclose(file) != 0) {
            state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

} // namespace

// Writes are bounded: every iteration leaves 1 MB on the disk.
BENCHMARK(BlockFileWrite)->Iterations(256)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RawFileWrite)->Iterations(256)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BlockFileRead)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BlockFileReadRaw)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RawFileRead)->UseRealTime()->Unit(benchmark::kMillisecond);
