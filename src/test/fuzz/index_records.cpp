// The keys and values the indexes read back from their databases, decoded from
// arbitrary bytes: whatever decodes must encode back to the bytes it used. (The
// best-block locator is the block locator, fuzzed with the block records.)
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/db_key.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <cstddef>
#include <ios>
#include <span>
#include <string>

namespace {

/** Decodes a `T` from the front of `buffer`; when it decodes, its encoding must equal the bytes consumed. */
template <typename T>
void CheckRoundTrip(fuzz::FuzzBufferType buffer)
{
    SpanReader reader{buffer};
    T value;
    try {
        reader >> value;
    } catch (const std::ios_base::failure&) {
        return;
    }
    const size_t used{buffer.size() - reader.size()};
    DataStream written;
    written << value;
    Assert(std::ranges::equal(std::as_bytes(std::span{written}), std::as_bytes(buffer.first(used))));
}

} // namespace

FUZZ_TARGET(txindex_entry_key, .seeds = {std::string{"x\x01\x02\x03\x04\x05\x00\x00\x00\x51", 10},
                                         std::string{"x\xff\xff\xff\xff\xff\x80\x00\xff\xff\xff", 11}, "t"})
{
    CheckRoundTrip<TxEntryKey>(buffer);
}

FUZZ_TARGET(txindex_legacy_position, .seeds = {std::string{"\x00\x08\x51", 3}, std::string{"\x81\x00\x80\x80\x00\x05", 6}})
{
    CheckRoundTrip<LegacyTxPosition>(buffer);
}

FUZZ_TARGET(txospenderindex_key, .seeds = {std::string{"s\x01\x02\x03\x04\x05\x06\x07\x08\x00\x08\x01", 12},
                                           std::string{"s\xff\xff\xff\xff\xff\xff\xff\xff\x8f\xff\xff\xff\x7f\x80\x00\x00", 17}})
{
    CheckRoundTrip<SpenderKey>(buffer);
}

FUZZ_TARGET(index_height_key, .seeds = {std::string{"t\x00\x00\x01\x00", 5}, "s", "t\x01"})
{
    CheckRoundTrip<index_util::HeightKey>(buffer);
    CheckRoundTrip<index_util::HashKey>(buffer);
}

FUZZ_TARGET(blockfilterindex_record, .seeds = {std::string(64, '\x01') + std::string{"\x00\x05", 2}, std::string(64, '\xff') + "\x80"})
{
    CheckRoundTrip<BlockFilterIndex::DBVal>(buffer);
    CheckRoundTrip<std::pair<uint256, BlockFilterIndex::DBVal>>(buffer);
}

FUZZ_TARGET(coinstatsindex_record, .seeds = {std::string(192, '\x00'), std::string(224, '\x7f')})
{
    CheckRoundTrip<CoinStatsIndex::DBVal>(buffer);
    CheckRoundTrip<std::pair<uint256, CoinStatsIndex::DBVal>>(buffer);
}
