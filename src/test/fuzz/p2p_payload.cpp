// The readers of the peer-to-peer message payloads on arbitrary bytes. The
// first byte picks the payload; the rest is the payload as a peer sent it.
// A reader either throws std::ios_base::failure or gives a record that keeps
// the limits its reader enforces, and writing that record and reading it
// back gives the same bytes again.
#include <blockencodings.h>
#include <net_payloads.h>
#include <primitives/block.h>
#include <protocol.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <uint256.h>
#include <util/check.h>

#include <cstdint>
#include <functional>
#include <ios>
#include <string>
#include <vector>

namespace {

/** Serializes the record, reads it back into a fresh one and checks that this one serializes the same. */
template <typename T, typename Wrap>
void CheckRewrite(const T& value, Wrap wrap)
{
    DataStream first;
    first << wrap(value);
    T again{};
    DataStream reread{first};
    reread >> wrap(again);
    Assert(reread.empty());
    DataStream second;
    second << wrap(again);
    Assert(std::ranges::equal(first, second));
}

template <typename T>
void CheckRewrite(const T& value)
{
    CheckRewrite(value, [](auto& v) -> auto& { return v; });
}

/** Reads a T from the payload; on success runs check on it. */
template <typename T, typename Read, typename Check>
void ReadAndCheck(std::span<const uint8_t> payload, Read read, Check check)
{
    DataStream s{payload};
    T value{};
    try {
        read(s, value);
    } catch (const std::ios_base::failure&) {
        return;
    }
    check(value);
}

template <typename T>
void ReadPlain(std::span<const uint8_t> payload)
{
    ReadAndCheck<T>(payload, [](DataStream& s, T& v) { s >> v; }, [](const T& v) { CheckRewrite(v); });
}

void ReadVersion(std::span<const uint8_t> payload)
{
    ReadAndCheck<VersionRecord>(payload, [](DataStream& s, VersionRecord& v) { s >> v; }, [](const VersionRecord& v) {
        Assert(v.user_agent.size() <= MAX_SUBVERSION_LENGTH);
        CheckRewrite(v);
    });
}

struct LocatorRequest { // "getheaders", "getblocks"
    CBlockLocator locator;
    uint256 stop;
    SERIALIZE_METHODS(LocatorRequest, obj) { READWRITE(obj.locator, obj.stop); }
};

void ReadHeaders(std::span<const uint8_t> payload)
{
    ReadAndCheck<std::vector<CBlockHeader>>(
        payload, [](DataStream& s, std::vector<CBlockHeader>& v) { s >> HeadersList(v); },
        [](const std::vector<CBlockHeader>& v) { CheckRewrite(v, [](auto& h) { return HeadersList(h); }); });
}

void ReadCompactBlock(std::span<const uint8_t> payload)
{
    ReadAndCheck<CBlockHeaderAndShortTxIDs>(
        payload, [](DataStream& s, CBlockHeaderAndShortTxIDs& v) { s >> v; },
        [](const CBlockHeaderAndShortTxIDs& v) {
            Assert(v.BlockTxCount() <= 0xFFFF);
            for (const uint64_t id : v.short_ids) Assert(id <= 0xFFFF'FFFF'FFFF);
            // A read record is ready to compute short ids.
            (void)v.GetShortID(Wtxid{});
            CheckRewrite(v);
        });
}

void ReadBlockTxnRequest(std::span<const uint8_t> payload)
{
    ReadAndCheck<BlockTransactionsRequest>(
        payload, [](DataStream& s, BlockTransactionsRequest& v) { s >> v; },
        [](const BlockTransactionsRequest& v) {
            for (size_t i{1}; i < v.indexes.size(); ++i) Assert(v.indexes[i - 1] < v.indexes[i]);
            CheckRewrite(v);
        });
}

void ReadFeature(std::span<const uint8_t> payload)
{
    const auto feature{ReadFeaturePayload(std::as_bytes(payload))};
    if (!feature) return;
    Assert(feature->id.size() >= MIN_FEATURE_ID_LENGTH && feature->id.size() <= MAX_FEATURE_ID_LENGTH);
    Assert(feature->data.size() <= MAX_FEATURE_DATA_LENGTH);
    DataStream written;
    written << *feature;
    Assert(std::ranges::equal(std::as_bytes(payload), written));
}

struct SendCmpct {
    uint8_t announce;
    uint64_t version;
    SERIALIZE_METHODS(SendCmpct, obj) { READWRITE(obj.announce, obj.version); }
};
struct SendTxRcncl {
    uint32_t version;
    uint64_t salt;
    SERIALIZE_METHODS(SendTxRcncl, obj) { READWRITE(obj.version, obj.salt); }
};
struct FilterRequest { // "getcfilters", "getcfheaders"
    uint8_t filter_type;
    uint32_t start_height;
    uint256 stop;
    SERIALIZE_METHODS(FilterRequest, obj) { READWRITE(obj.filter_type, obj.start_height, obj.stop); }
};
struct CheckpointRequest { // "getcfcheckpt"
    uint8_t filter_type;
    uint256 stop;
    SERIALIZE_METHODS(CheckpointRequest, obj) { READWRITE(obj.filter_type, obj.stop); }
};

using Reader = void (*)(std::span<const uint8_t>);
const Reader READERS[]{
    ReadVersion,
    ReadPlain<LocatorRequest>,
    ReadHeaders,
    ReadCompactBlock,
    ReadBlockTxnRequest,
    ReadPlain<BlockTransactions>,
    ReadFeature,
    ReadPlain<std::vector<CInv>>,       // "inv", "getdata", "notfound"
    ReadPlain<uint64_t>,                // "ping", "pong"
    ReadPlain<int64_t>,                 // "feefilter"
    ReadPlain<SendCmpct>,
    ReadPlain<SendTxRcncl>,
    ReadPlain<std::vector<unsigned char>>, // "filteradd"
    ReadPlain<FilterRequest>,
    ReadPlain<CheckpointRequest>,
};

std::string Seed(uint8_t reader, const std::string& hex)
{
    std::string seed(1, static_cast<char>(reader));
    for (size_t i{0}; i + 1 < hex.size(); i += 2) seed.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return seed;
}

} // namespace

FUZZ_TARGET(p2p_payload,
            .seeds = {
                Seed(0, "81110100" "0904000000000000" "00f1536500000000" "0100000000000000"
                        "00000000000000000000ffff01020304" "208d" "0904000000000000"
                        "00000000000000000000000000000000" "0000" "0807060504030201" "052f713a312f" "64000000" "01"),
                Seed(1, "80110100" "01" + std::string(64, '1') + std::string(64, '0')),
                Seed(2, "01" "01000000" + std::string(128, '0') + "00000000" "ffff001d" "00000000" "00"),
                Seed(3, "01000000" + std::string(128, '0') + "00000000" "ffff001d" "00000000" "0100000000000000"
                        "01" "bc9a78563412" "01" "00" "01000000" "01" + std::string(64, '0') + "00000000" "00"
                        "ffffffff" "01" "0100000000000000" "00" "00000000"),
                Seed(4, std::string(64, 'a') + "03" "00" "00" "fdfeff"),
                Seed(6, "0466656174" "0100"),
                Seed(7, "01" "02000000" + std::string(64, 'b')),
            })
{
    if (buffer.empty()) return;
    READERS[buffer[0] % std::size(READERS)](buffer.subspan(1));
}
