// Bloom filters driven by arbitrary operations. A peer's filter comes either
// from a "filterload" payload (kept only within its size bounds, as the node
// does) or from the sizing constructor. Invariants: an inserted key is always
// contained; a transaction whose id is in the filter is relevant; a
// transaction found irrelevant leaves the filter unchanged. The generational
// filter always contains the key inserted last.
#include <common/bloom.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <uint256.h>
#include <util/check.h>

#include <cstdint>
#include <ios>
#include <optional>
#include <string>
#include <vector>

namespace {

/** Keys come from a small pool most of the time, so that scripts and filters share data. */
std::vector<unsigned char> ConsumeKey(fuzz::DataProvider& provider)
{
    if (provider.ConsumeBool()) return std::vector<unsigned char>(20, provider.ConsumeIntegralInRange<uint8_t>(0, 3));
    return provider.ConsumeRandomLengthBytes(40);
}

CScript ConsumeScript(fuzz::DataProvider& provider)
{
    const std::vector<unsigned char> key{ConsumeKey(provider)};
    switch (provider.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return CScript{} << OP_DUP << OP_HASH160 << key << OP_EQUALVERIFY << OP_CHECKSIG;
    case 1:
        return CScript{} << std::vector<unsigned char>(33, 0x02) << OP_CHECKSIG;
    case 2:
        return CScript{} << OP_1 << std::vector<unsigned char>(33, 0x03) << OP_1 << OP_CHECKMULTISIG;
    default: {
        const std::vector<unsigned char> raw{provider.ConsumeRandomLengthBytes(60)};
        return CScript(raw.begin(), raw.end());
    }
    }
}

CTransaction ConsumeTransaction(fuzz::DataProvider& provider)
{
    CMutableTransaction mtx;
    const int inputs{provider.ConsumeIntegralInRange(0, 3)};
    for (int i{0}; i < inputs; ++i) {
        uint256 hash;
        hash.data()[0] = provider.ConsumeIntegralInRange<uint8_t>(0, 3);
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(hash), provider.ConsumeIntegralInRange<uint32_t>(0, 2)});
        mtx.vin.back().scriptSig = ConsumeScript(provider);
    }
    const int outputs{provider.ConsumeIntegralInRange(0, 3)};
    for (int i{0}; i < outputs; ++i) mtx.vout.emplace_back(provider.ConsumeIntegral<int64_t>(), ConsumeScript(provider));
    mtx.nLockTime = provider.ConsumeIntegral<uint32_t>();
    return CTransaction{mtx};
}

std::optional<CPeerBloomFilter> ConsumePeerFilter(fuzz::DataProvider& provider)
{
    if (provider.ConsumeBool()) {
        const std::vector<unsigned char> payload{provider.ConsumeRandomLengthBytes(200)};
        DataStream s{payload};
        CPeerBloomFilter filter;
        try {
            s >> filter;
        } catch (const std::ios_base::failure&) {
            return std::nullopt;
        }
        if (!filter.IsWithinSizeConstraints()) return std::nullopt;
        return filter;
    }
    constexpr double RATES[]{0.5, 0.1, 0.01, 0.0001, 1e-9, 0.0, 1.0};
    CPeerBloomFilter filter{provider.ConsumeIntegralInRange<uint32_t>(0, 2000),
                            RATES[provider.ConsumeIntegralInRange<size_t>(0, std::size(RATES) - 1)],
                            provider.ConsumeIntegral<uint32_t>(), provider.ConsumeIntegral<uint8_t>()};
    Assert(filter.IsWithinSizeConstraints());
    return filter;
}

std::string Serialized(const CPeerBloomFilter& filter)
{
    DataStream s;
    s << filter;
    return s.str();
}

} // namespace

FUZZ_TARGET(bloom_filter, .seeds = {std::string("\x00\x0a\x00\x02\x00\x00\x00\x00\x01", 9),
                                    std::string("\x01\x0d\x03\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x01", 15)})
{
    fuzz::DataProvider provider{buffer};
    std::optional<CPeerBloomFilter> filter{ConsumePeerFilter(provider)};
    if (!filter) return;
    CGenerationalBloomFilter generational{provider.ConsumeIntegralInRange<uint32_t>(0, 100), 0.001};
    for (int steps{0}; steps < 200 && provider.RemainingBytes() > 0; ++steps) {
        switch (provider.ConsumeIntegralInRange(0, 4)) {
        case 0: {
            const std::vector<unsigned char> key{ConsumeKey(provider)};
            filter->insert(key);
            Assert(filter->contains(key));
            generational.insert(key);
            Assert(generational.contains(key) || generational.EntriesPerGeneration() == 0);
            break;
        }
        case 1: {
            const CTransaction tx{ConsumeTransaction(provider)};
            const bool id_in_filter{filter->contains(tx.GetHash().ToUint256())};
            const std::string before{Serialized(*filter)};
            const bool relevant{filter->IsRelevantAndUpdate(tx)};
            if (id_in_filter) Assert(relevant);
            if (!relevant) Assert(Serialized(*filter) == before);
            break;
        }
        case 2: {
            const COutPoint outpoint{Txid::FromUint256(uint256{}), provider.ConsumeIntegral<uint32_t>()};
            filter->insert(outpoint);
            Assert(filter->contains(outpoint));
            break;
        }
        case 3:
            (void)filter->contains(ConsumeKey(provider));
            (void)generational.contains(ConsumeKey(provider));
            break;
        default:
            generational.reset();
            break;
        }
    }
}
