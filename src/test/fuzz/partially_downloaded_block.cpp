// Compact-block reconstruction against a small mempool and extra pool. The
// first byte picks the record: an honest compact block of a block built from
// pool transactions, absent ones and extra ones, optionally with colliding
// short ids or impostors in the extra pool; or a record read from the bytes
// as a peer would send it. Whatever InitData places must add up; an honest
// record whose slots hold the block's own transactions must rebuild the
// block exactly, and any other fill must not pass as that block.
#include <blockencodings.h>
#include <consensus/merkle.h>
#include <primitives/block.h>
#include <streams.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/mempool.h>
#include <test/util/transaction.h>
#include <util/check.h>

#include <ios>
#include <vector>

namespace {

/** Checks what InitData reports against the slots it filled. */
void CheckCounts(const PartiallyDownloadedBlock& partial, const CBlockHeaderAndShortTxIDs& cmpct)
{
    size_t filled{0};
    for (size_t i{0}; i < partial.txn_available.size(); ++i) filled += partial.IsSlotFilled(i);
    Assert(partial.txn_available.size() == cmpct.BlockTxCount());
    Assert(partial.n_prefilled == cmpct.prefilled.size());
    Assert(partial.n_from_extra <= partial.n_from_mempool);
    Assert(partial.n_from_mempool <= cmpct.short_ids.size());
    Assert(filled == partial.n_prefilled + partial.n_from_mempool);
}

void Honest(fuzz::DataProvider& provider, test::MempoolHarness& h)
{
    CBlock block;
    block.nBits = 0x207fffff;
    block.nTime = provider.ConsumeIntegral<uint32_t>();
    block.vtx.push_back(test::SimpleCoinbase());
    ExtraTransactions extra;
    const size_t count{provider.ConsumeIntegralInRange<size_t>(0, 24)};
    for (size_t i{0}; i < count; ++i) {
        const CTransactionRef tx{h.MakeTx({h.NewCoin()})};
        block.vtx.push_back(tx);
        switch (provider.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: (void)h.Add(tx); break;
        case 1: extra.emplace_back(tx->GetWitnessHash(), tx); break;
        case 2: // both sources
            (void)h.Add(tx);
            extra.emplace_back(tx->GetWitnessHash(), tx);
            break;
        default: break; // to be supplied by the sender
        }
        if (provider.ConsumeIntegralInRange<int>(0, 7) == 0) {
            // An impostor filed under this transaction's wtxid.
            extra.emplace_back(tx->GetWitnessHash(), h.MakeTx({h.NewCoin()}));
        }
    }
    // Unrelated pool transactions.
    for (size_t i{provider.ConsumeIntegralInRange<size_t>(0, 4)}; i > 0; --i) (void)h.Add(h.MakeTx({h.NewCoin()}));
    block.hashMerkleRoot = BlockMerkleRoot(block);

    CBlockHeaderAndShortTxIDs cmpct{block, provider.ConsumeIntegral<uint64_t>()};
    const bool collide{cmpct.short_ids.size() >= 2 && provider.ConsumeIntegralInRange<int>(0, 7) == 0};
    if (collide) cmpct.short_ids.back() = cmpct.short_ids.front();

    PartiallyDownloadedBlock partial{*h.pool};
    const ReadStatus status{partial.InitData(cmpct, extra)};
    if (collide) {
        Assert(status == ReadStatus::Failed);
        return;
    }
    Assert(status == ReadStatus::Ok);
    CheckCounts(partial, cmpct);

    bool faithful{true};
    std::vector<CTransactionRef> missing;
    for (size_t i{0}; i < block.vtx.size(); ++i) {
        if (!partial.IsSlotFilled(i)) {
            missing.push_back(block.vtx[i]);
        } else if (partial.txn_available[i]->GetWitnessHash() != block.vtx[i]->GetWitnessHash()) {
            faithful = false;
        }
    }
    // A wrong number of supplied transactions is the sender's fault.
    if (!missing.empty() && provider.ConsumeBool()) {
        std::vector<CTransactionRef> short_by_one{missing.begin(), missing.end() - 1};
        PartiallyDownloadedBlock copy{partial};
        CBlock out;
        Assert(copy.FillBlock(out, short_by_one, false) == ReadStatus::Invalid);
    }
    CBlock rebuilt;
    const ReadStatus filled{partial.FillBlock(rebuilt, missing, provider.ConsumeBool())};
    if (faithful) {
        Assert(filled == ReadStatus::Ok);
        Assert(rebuilt.GetHash() == block.GetHash());
        Assert(BlockMerkleRoot(rebuilt) == block.hashMerkleRoot);
    } else {
        Assert(filled == ReadStatus::Failed);
    }
    Assert(partial.FillBlock(rebuilt, missing, false) == ReadStatus::Invalid);
}

void FromWire(fuzz::DataProvider& provider, test::MempoolHarness& h)
{
    for (size_t i{provider.ConsumeIntegralInRange<size_t>(0, 4)}; i > 0; --i) (void)h.Add(h.MakeTx({h.NewCoin()}));
    DataStream s{provider.ConsumeRemainingBytes()};
    CBlockHeaderAndShortTxIDs cmpct;
    std::vector<CTransactionRef> missing;
    try {
        s >> cmpct;
    } catch (const std::ios_base::failure&) {
        return;
    }
    try {
        s >> TX_WITH_WITNESS(missing);
    } catch (const std::ios_base::failure&) {
        missing.clear();
    }
    PartiallyDownloadedBlock partial{*h.pool};
    if (partial.InitData(cmpct, {}) != ReadStatus::Ok) return;
    CheckCounts(partial, cmpct);
    CBlock out;
    const ReadStatus status{partial.FillBlock(out, missing, true)};
    if (status == ReadStatus::Ok) Assert(out.vtx.size() == cmpct.BlockTxCount());
    Assert(partial.FillBlock(out, missing, true) == ReadStatus::Invalid);
}

} // namespace

// Seeds: an honest block of sixteen transactions spread over the sources; a short wire record.
FUZZ_TARGET(partially_downloaded_block,
            .seeds = {std::string{"\x01\x00\x00\x00\x00\x10\x00\x07\x01\x07\x02\x07\x03\x07\x00\x00\x01\x07\x02\x07\x03\x07\x00\x07\x01\x07\x02\x07\x03\x07\x00\x00\x01\x07\x02\x07\x03\x07\x02\x05\x06\x07\x08\x09\x0a\x0b\x00\x01", 48},
                      std::string{"\x00\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01\x00\x01\x01\x00\x00\x00\x00\x00", 106}})
{
    fuzz::DataProvider provider{buffer};
    test::MempoolHarness h{{}, /*record=*/false};
    if (provider.ConsumeBool()) {
        Honest(provider, h);
    } else {
        FromWire(provider, h);
    }
}
