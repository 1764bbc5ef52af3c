// The mempool estimator's statistics file read from arbitrary bytes: the
// reader either accepts them, and the estimator then writes a file that reads
// back to the same bytes, or refuses them and leaves the estimator exactly as
// it was. Record counts are read in bounded steps, so a forged count fails at
// the end of the data instead of allocating without bound.
#include <chain.h>
#include <kernel/mempool_options.h>
#include <policy/fees/mempool_estimator.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/util/chain_harness.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/translation.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

/** A chain of two blocks beside an empty pool: records may end at its tip. */
struct StatsSetup {
    StatsSetup() { harness.MineCoinbases(2); }
    test::ChainHarness harness{{.script_check_threads = 0, .prevout_fetch_threads = 0}};
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{}, error};
};

StatsSetup& Setup()
{
    static StatsSetup setup;
    return setup;
}

std::string Written(const MemPoolFeeRateEstimator& estimator)
{
    char* data{nullptr};
    size_t size{0};
    AutoFile file{open_memstream(&data, &size)};
    Assert(estimator.Write(file));
    Assert(file.fclose() == 0);
    std::string bytes(data, size);
    std::free(data);
    return bytes;
}

bool ReadInto(MemPoolFeeRateEstimator& estimator, std::span<const uint8_t> bytes)
{
    // Opened for reading only: fmemopen does not write through the pointer.
    AutoFile file{fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb")};
    return !file.IsNull() && estimator.Read(file);
}

/** A file of records at heights 1 and 2, the hash left for the target to fill in. */
std::string TwoRecords()
{
    DataStream s;
    s << int32_t{1} << std::vector<MinedBlockStats>{{1, 10, 20}, {2, 30, 40}} << uint256{};
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

} // namespace

// The first byte chooses whether the input's last 32 bytes become the tip's hash, so that
// files ending at the tip are read through to the end too.
FUZZ_TARGET(mined_block_stats_file, .seeds = {"\x01" + TwoRecords(), std::string(1, '\0') + TwoRecords(), std::string{"\x00\x01\x00\x00\x00\x00", 6} + std::string(32, '\x07')})
{
    if (buffer.empty()) return;
    StatsSetup& setup{Setup()};
    std::vector<uint8_t> bytes(buffer.begin() + 1, buffer.end());
    if ((buffer[0] & 1) != 0 && bytes.size() >= 32) {
        const uint256 tip{WITH_LOCK(::cs_main, return setup.harness.Tip().GetBlockHash())};
        std::copy(tip.begin(), tip.end(), bytes.end() - 32);
    }
    MemPoolFeeRateEstimator estimator{fs::path{}, &setup.pool, setup.harness.chainman.get()};
    static const std::string FRESH{Written(estimator)};
    if (!ReadInto(estimator, bytes)) {
        Assert(Written(estimator) == FRESH);
        return;
    }
    const std::string written{Written(estimator)};
    Assert(written.size() <= 4 + 1 + 6 * 24 + 32);
    MemPoolFeeRateEstimator again{fs::path{}, &setup.pool, setup.harness.chainman.get()};
    Assert(ReadInto(again, {reinterpret_cast<const uint8_t*>(written.data()), written.size()}));
    Assert(Written(again) == written);
    (void)estimator.GetMempoolHealth();
}
