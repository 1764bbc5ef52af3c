// Coin records from arbitrary bytes, and arbitrary sequences of operations on
// two stacked coins caches compared with a plain map.
#include <coins.h>
#include <streams.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <ios>
#include <map>
#include <optional>
#include <vector>

FUZZ_TARGET(coin_deserialize, .seeds = {std::string{"\x00\x2a\x00", 3} + std::string(20, '\x11'),
                                        std::string{"\x03\x32\x04", 3} + std::string(32, '\x05'),
                                        std::string{"\x80\x49\x09\x07\x51\x51\x6a", 7}})
{
    SpanReader reader{buffer};
    Coin coin;
    try {
        reader >> coin;
    } catch (const std::ios_base::failure&) {
        return;
    }
    // A record never decodes to an empty script unless it stored one in full (length 0).
    if (coin.IsSpent()) return;
    const uint64_t amount{static_cast<uint64_t>(coin.out.nValue)};
    if (DecodeCompactAmount(EncodeCompactAmount(amount)) != amount) return; // beyond 2^64 / 9: wraps
    DataStream written;
    written << coin;
    Coin back;
    written >> back;
    Assert(back == coin);
    Assert(written.empty());
}

namespace {

/** A base view over a plain map. */
class MapView : public CCoinsView
{
public:
    std::map<COutPoint, Coin> coins;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override
    {
        const auto it{coins.find(outpoint)};
        if (it == coins.end()) return std::nullopt;
        return it->second;
    }
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256&) override
    {
        for (auto* it{cursor.Begin()}; it != cursor.End(); it = cursor.NextAndMaybeErase(*it)) {
            if (!it->second.IsDirty()) continue;
            if (it->second.coin.IsSpent()) {
                coins.erase(it->first);
            } else {
                coins.insert_or_assign(it->first, it->second.coin);
            }
        }
    }
};

} // namespace

FUZZ_TARGET(coins_cache_ops, .seeds = {std::string(64, '\x01'), std::string{"\x00\x05\x01\x05\x02\x05\x06\x07"}})
{
    fuzz::DataProvider provider{buffer};
    MapView bottom;
    CCoinsViewCache parent{&bottom};
    CCoinsViewCache child{&parent};
    // What the child answers, what the parent answers and what the bottom holds.
    std::map<COutPoint, Coin> child_view, parent_view;
    uint256 best_block;
    best_block.data()[0] = 1;

    const auto outpoint_of = [](uint8_t index) {
        uint256 hash;
        hash.data()[0] = static_cast<unsigned char>(index & 0x0F);
        return COutPoint{Txid::FromUint256(hash), static_cast<uint32_t>(index >> 4)};
    };

    for (int step{0}; step < 400 && provider.RemainingBytes() > 0; ++step) {
        const uint8_t op{provider.ConsumeIntegralInRange<uint8_t>(0, 7)};
        const COutPoint outpoint{outpoint_of(provider.ConsumeIntegral<uint8_t>() & 0x3F)};
        switch (op) {
        case 0:
        case 1: {
            const auto script_bytes{provider.ConsumeRandomLengthBytes(48)};
            Coin coin{CTxOut{provider.ConsumeIntegralInRange<CAmount>(0, 1'000'000), CScript(script_bytes.begin(), script_bytes.end())},
                      provider.ConsumeIntegral<uint32_t>(), provider.ConsumeBool()};
            const bool exists{child_view.contains(outpoint)};
            const bool overwrite{exists || op == 1};
            const bool unspendable{coin.out.scriptPubKey.IsUnspendable()};
            const Coin copy{coin};
            child.AddCoin(outpoint, std::move(coin), overwrite);
            if (!unspendable) child_view.insert_or_assign(outpoint, copy);
            break;
        }
        case 2: {
            Coin moved;
            const bool spent{child.SpendCoin(outpoint, &moved)};
            if (const auto it{child_view.find(outpoint)}; it != child_view.end()) {
                Assert(spent && moved == it->second);
                child_view.erase(it);
            }
            break;
        }
        case 3: {
            const auto it{child_view.find(outpoint)};
            const Coin& coin{child.AccessCoin(outpoint)};
            Assert(coin.IsSpent() == (it == child_view.end()));
            if (it != child_view.end()) Assert(coin == it->second);
            break;
        }
        case 4:
            child.Uncache(outpoint);
            parent.Uncache(outpoint);
            break;
        case 5:
            child.SetBestBlock(best_block);
            child.Flush(provider.ConsumeBool());
            Assert(child.GetCacheSize() == 0);
            parent_view = child_view;
            break;
        case 6:
            child.SetBestBlock(best_block);
            child.Sync();
            parent_view = child_view;
            break;
        default:
            parent.SetBestBlock(best_block);
            if (provider.ConsumeBool()) {
                parent.Sync();
            } else {
                parent.Flush(false);
            }
            Assert(bottom.coins == parent_view);
            break;
        }
        const auto child_has{child.PeekCoin(outpoint)};
        const auto child_it{child_view.find(outpoint)};
        Assert(child_has.has_value() == (child_it != child_view.end()));
        const auto parent_has{parent.PeekCoin(outpoint)};
        const auto parent_it{parent_view.find(outpoint)};
        Assert(parent_has.has_value() == (parent_it != parent_view.end()));
        if (parent_has) Assert(*parent_has == parent_it->second);
    }
}
