// A peer's "headers" messages, built from arbitrary bytes, fed to the
// headers pre-synchronisation: slices of one chain (so that presync and
// redownload can both be reached), with headers spoiled, detached or of any
// target, under any commitment period, buffer length, clock and difficulty
// rules. Whatever the messages, a failing message releases nothing, the sync
// ends exactly when it does not ask for more, a finished sync takes nothing,
// and the released headers form one chain on the start block made only of
// headers the peer sent.
#include <arith_uint256.h>
#include <chain.h>
#include <headerssync.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <uint256.h>
#include <util/check.h>
#include <util/time.h>

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr uint32_t EASY_BITS{0x207fffff};

struct StartBlock {
    std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    CBlockHeader header{params->GenesisBlock()};
    uint256 hash{header.GetHash()};
    CBlockIndex index{header};

    StartBlock()
    {
        index.phashBlock = &hash;
        index.DeriveFromParent();
    }
};

CBlockHeader ConsumeHeader(fuzz::DataProvider& provider, const uint256& prev, uint32_t prev_time)
{
    CBlockHeader header;
    header.nVersion = 0x20000000;
    header.hashPrevBlock = prev;
    const auto root{provider.ConsumeFixedBytes<4>()};
    std::copy(root.begin(), root.end(), header.hashMerkleRoot.begin());
    header.nTime = prev_time + 60;
    switch (provider.ConsumeIntegralInRange(0, 7)) {
    case 0: header.nBits = provider.ConsumeIntegral<uint32_t>(); break;
    case 1: header.nBits = 0x1f7fffff; break;
    default: header.nBits = EASY_BITS; break;
    }
    header.nNonce = provider.ConsumeIntegral<uint8_t>();
    return header;
}

} // namespace

FUZZ_TARGET(headers_sync, .seeds = {std::string(64, '\x00'), std::string(200, '\x02'), std::string(300, '\x11')})
{
    static const StartBlock start;
    fuzz::DataProvider provider{buffer};

    Consensus::Params consensus{start.params->GetConsensus()};
    switch (provider.ConsumeIntegralInRange(0, 2)) {
    case 0: break; // every target step allowed
    case 1: consensus.fAllowMinDifficultyBlocks = false; break; // any target within the limit
    default: consensus.fAllowMinDifficultyBlocks = false; consensus.fNoRetargeting = true; break;
    }
    const HeadersSyncParams sync_params{provider.ConsumeIntegralInRange<uint64_t>(1, 8), provider.ConsumeIntegralInRange<uint64_t>(0, 12)};
    const int64_t clock_offset{provider.ConsumeIntegralInRange<int64_t>(-400, 1000)};
    SetMockTime(start.index.MedianTimePast() + clock_offset);
    const arith_uint256 required_work{start.index.nChainWork + arith_uint256{provider.ConsumeIntegralInRange<uint64_t>(1, 120)}};

    std::unique_ptr<HeadersSyncState> sync;
    try {
        sync = std::make_unique<HeadersSyncState>(1, consensus, sync_params, start.index, required_work);
    } catch (const HeadersSyncState::SystemClockError&) {
        Assert(clock_offset < -300);
        SetMockTime(0);
        return;
    }
    Assert(clock_offset >= -300);

    // The peer's chain, which messages slice; spoiled headers are made per message.
    std::vector<CBlockHeader> chain;
    const size_t chain_length{provider.ConsumeIntegralInRange<size_t>(1, 80)};
    for (size_t i{0}; i < chain_length; ++i) {
        const CBlockHeader& prev{i == 0 ? start.header : chain.back()};
        chain.push_back(ConsumeHeader(provider, prev.GetHash(), prev.nTime));
    }

    std::set<uint256> sent;
    uint256 released_tip{start.hash};
    while (provider.RemainingBytes() > 0) {
        const size_t from{provider.ConsumeIntegralInRange<size_t>(0, chain.size() - 1)};
        const size_t count{provider.ConsumeIntegralInRange<size_t>(0, std::min<size_t>(30, chain.size() - from))};
        std::vector<CBlockHeader> message(chain.begin() + from, chain.begin() + from + count);
        for (size_t i{0}; i < message.size() && provider.ConsumeIntegralInRange(0, 9) == 0; ++i) {
            const size_t at{provider.ConsumeIntegralInRange<size_t>(0, message.size() - 1)};
            const uint256 prev{provider.ConsumeBool() ? uint256{} : message[at].hashPrevBlock};
            message[at] = ConsumeHeader(provider, prev, message[at].nTime - 60);
            if (provider.ConsumeBool()) {
                for (size_t j{at + 1}; j < message.size(); ++j) message[j].hashPrevBlock = message[j - 1].GetHash();
            }
        }
        for (const CBlockHeader& header : message) sent.insert(header.GetHash());
        const bool full{provider.ConsumeBool()};

        const HeadersSyncState::Phase before{sync->CurrentPhase()};
        const int64_t presync_height_before{sync->PresyncHeight()};
        const auto result{sync->ProcessNextHeaders(message, full)};
        const HeadersSyncState::Phase after{sync->CurrentPhase()};

        if (message.empty() || before == HeadersSyncState::Phase::Finished) {
            Assert(!result.ok && !result.want_more && result.ready_headers.empty());
            Assert(after == before);
            continue;
        }
        Assert(result.ok || (!result.want_more && result.ready_headers.empty()));
        Assert((after == HeadersSyncState::Phase::Finished) == !(result.ok && result.want_more));
        if (before == HeadersSyncState::Phase::Presync) {
            Assert(result.ready_headers.empty());
            if (after == HeadersSyncState::Phase::Presync) {
                Assert(sync->PresyncHeight() == presync_height_before + static_cast<int64_t>(message.size()));
                Assert(sync->PresyncWork() < required_work);
            }
        } else {
            Assert(after != HeadersSyncState::Phase::Presync);
        }
        for (const CBlockHeader& header : result.ready_headers) {
            Assert(header.hashPrevBlock == released_tip);
            released_tip = header.GetHash();
            Assert(sent.contains(released_tip));
        }

        const CBlockLocator locator{sync->NextRequestLocator()};
        if (after == HeadersSyncState::Phase::Finished) {
            Assert(locator.IsNull());
        } else {
            Assert(locator.m_hashes.size() == 2 && locator.m_hashes.back() == start.hash);
        }
    }
    SetMockTime(0);
}
