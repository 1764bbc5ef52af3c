// The records and keys of the block-index and coins databases from arbitrary
// bytes. Each either fails to decode or writes back as it was read: exactly
// the same bytes for the file statistics and keys, whose encodings have one
// form per value; for an index entry the fields it stores (its version field
// is always written as ours).
#include <blockfileinfo.h>
#include <chain.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <txdb.h>
#include <txdb_coins.h>
#include <util/check.h>

#include <algorithm>
#include <ios>
#include <optional>
#include <string>
#include <utility>

namespace {

/** The value the bytes begin with and how many bytes it took; none when they do not decode. */
template <typename T>
std::optional<std::pair<T, size_t>> Decode(fuzz::FuzzBufferType buffer)
{
    SpanReader reader{buffer};
    T value{};
    try {
        reader >> value;
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
    return std::make_pair(std::move(value), buffer.size() - reader.size());
}

template <typename T>
void CheckExact(fuzz::FuzzBufferType buffer)
{
    const auto read{Decode<T>(buffer)};
    if (!read) return;
    DataStream written;
    written << read->first;
    Assert(std::ranges::equal(written, fuzz::AsBytes(buffer.first(read->second))));
}

} // namespace

FUZZ_TARGET(block_index_record, .seeds = {std::string("\x8e\xed\x3c\x00\x0a\x01\x00\x08", 8) + std::string(80, '\x01'),
                                          std::string("\x8e\xed\x3c\x05\x18\x02\x03\x81\x00\x83\x00", 11) + std::string(80, '\x02')})
{
    const auto read{Decode<CDiskBlockIndex>(buffer)};
    if (!read) return;
    const CDiskBlockIndex& entry{read->first};
    DataStream written;
    written << entry;
    const auto again{Decode<CDiskBlockIndex>(std::span{reinterpret_cast<const uint8_t*>(written.data()), written.size()})};
    Assert(again && again->second == written.size());
    LOCK(::cs_main);
    Assert(again->first.nHeight == entry.nHeight && again->first.nStatus == entry.nStatus && again->first.nTx == entry.nTx);
    Assert(again->first.nBlockFile == entry.nBlockFile && again->first.nBlockPos == entry.nBlockPos &&
           again->first.nRevPos == entry.nRevPos);
    Assert(again->first.hashPrev == entry.hashPrev && again->first.ConstructBlockHash() == entry.ConstructBlockHash());
}

FUZZ_TARGET(block_file_info, .seeds = {std::string("\x01\x81\x2c\x00\x00\x80\x00\x01\x00", 9)})
{
    CheckExact<CBlockFileInfo>(buffer);
}

FUZZ_TARGET(storage_keys, .seeds = {std::string(1, 'b') + std::string(32, '\x42'), std::string(1, 'C') + std::string(32, '\x43') + "\x80\x00"})
{
    CheckExact<std::pair<uint8_t, uint256>>(buffer);
    CheckExact<std::pair<uint8_t, int32_t>>(buffer);
    CheckExact<CoinKey>(buffer);
}
