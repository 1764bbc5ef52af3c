// Loading a file of framed blocks: the node's own block files during a
// reindex, or extra files the user names. Files may hold blocks out of order,
// bytes between records and a truncated tail: the scan resynchronises on the
// chain's message start, remembers blocks whose parent is not known yet and
// accepts them once the parent arrives.

#include <validation.h>

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <primitives/block.h>
#include <streams.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/result.h>
#include <util/time.h>
#include <util/translation.h>

#include <chrono>
#include <deque>
#include <ios>
#include <stdexcept>

namespace {

/** The largest serialized block a record may frame. */
constexpr uint32_t MAX_BLOCK_RECORD_SIZE{4'000'000};
/** The smallest: a header alone. */
constexpr uint32_t MIN_BLOCK_RECORD_SIZE{80};

} // namespace

void ChainstateManager::LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp,
                                              std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent)
{
    AssertLockNotHeld(::cs_main);
    // Either both (a reindex of the node's own files) or neither (an extra file).
    Assert(!dbp == !blocks_with_unknown_parent);

    const auto start{SteadyClockNow()};
    const CChainParams& params{GetParams()};
    const uint256& genesis_hash{params.GetConsensus().hashGenesisBlock};
    int nLoaded{0};
    try {
        // The rewind limit keeps a whole block and its frame behind the read position.
        BufferedFile blkdat{file_in, 2 * MAX_BLOCK_RECORD_SIZE, MAX_BLOCK_RECORD_SIZE + 8};
        // The next scan starts here; a failed attempt starts one byte further.
        uint64_t nRewind{blkdat.GetPos()};
        while (!blkdat.eof()) {
            if (m_interrupt) return;

            blkdat.SetPos(nRewind);
            ++nRewind;
            blkdat.SetLimit();
            uint32_t nSize{0};
            try {
                MessageStartChars buf;
                blkdat.FindByte(std::byte{params.MessageStart()[0]});
                nRewind = blkdat.GetPos() + 1;
                blkdat >> buf;
                if (buf != params.MessageStart()) continue;
                blkdat >> nSize;
                if (nSize < MIN_BLOCK_RECORD_SIZE || nSize > MAX_BLOCK_RECORD_SIZE) continue;
            } catch (const std::ios_base::failure&) {
                // No further record: the end of the file (or a read failure) ends the scan.
                break;
            }
            try {
                const uint64_t nBlockPos{blkdat.GetPos()};
                if (dbp) dbp->nPos = nBlockPos;
                blkdat.SetLimit(nBlockPos + nSize);
                CBlockHeader header;
                blkdat >> header;
                const uint256 hash{header.GetHash()};
                // A stored block is recognised by its header; its bytes stay buffered in case they are needed.
                nRewind = nBlockPos + nSize;
                blkdat.SkipTo(nRewind);

                bool read_for_acceptance{false};
                {
                    LOCK(::cs_main);
                    if (hash != genesis_hash && !m_blockman.LookupBlockIndex(header.hashPrevBlock)) {
                        LogDebug(BCLog::REINDEX, "%s: Out of order block %s, parent %s not known\n",
                                 "LoadExternalBlockFile", hash.ToString(), header.hashPrevBlock.ToString());
                        if (dbp && blocks_with_unknown_parent) blocks_with_unknown_parent->emplace(header.hashPrevBlock, *dbp);
                        continue;
                    }
                    const CBlockIndex* const pindex{m_blockman.LookupBlockIndex(hash)};
                    if (!pindex || !(pindex->nStatus & BLOCK_HAVE_DATA)) {
                        blkdat.SetPos(nBlockPos);
                        const auto pblock{std::make_shared<CBlock>()};
                        blkdat >> TX_WITH_WITNESS(*pblock);
                        nRewind = blkdat.GetPos();
                        read_for_acceptance = true;
                        BlockValidationState state;
                        if (AcceptBlock(pblock, state, nullptr, /*fRequested=*/true, dbp, nullptr, /*min_pow_checked=*/true)) {
                            ++nLoaded;
                        }
                        if (state.IsError()) break;
                    } else if (hash != genesis_hash && pindex->nHeight % 1000 == 0) {
                        LogDebug(BCLog::REINDEX, "Block Import: already had block %s at height %d\n", hash.ToString(),
                                 pindex->nHeight);
                    }
                }

                // Genesis is activated only while no chain exists yet.
                if (hash == genesis_hash && WITH_LOCK(::cs_main, return CurrentChainstate().m_chain.Height()) == -1) {
                    BlockValidationState state;
                    if (!CurrentChainstate().ActivateBestChain(state, nullptr)) break;
                }
                // A pruning node connects as it goes, so that it can delete what it has connected.
                if (m_blockman.IsPruneMode() && m_blockman.m_blockfiles_indexed && read_for_acceptance) {
                    if (const util::Result<void> activated{ActivateAllBestChains()}; !activated) {
                        LogDebug(BCLog::REINDEX, "%s\n", util::ErrorString(activated).original);
                        break;
                    }
                }
                AnnounceHeaderTip(*this);

                if (!blocks_with_unknown_parent) continue;
                // Blocks that waited for this one, and in turn their children.
                std::deque<uint256> queue{hash};
                while (!queue.empty()) {
                    const uint256 head{queue.front()};
                    queue.pop_front();
                    auto range{blocks_with_unknown_parent->equal_range(head)};
                    while (range.first != range.second) {
                        const auto it{range.first++};
                        const auto pblockrecursive{std::make_shared<CBlock>()};
                        if (m_blockman.ReadBlock(*pblockrecursive, it->second)) {
                            const uint256 child_hash{pblockrecursive->GetHash()};
                            LogDebug(BCLog::REINDEX, "%s: Processing out of order child %s of %s", "LoadExternalBlockFile",
                                     child_hash.ToString(), head.ToString());
                            LOCK(::cs_main);
                            BlockValidationState dummy;
                            if (AcceptBlock(pblockrecursive, dummy, nullptr, /*fRequested=*/true, &it->second, nullptr,
                                            /*min_pow_checked=*/true)) {
                                ++nLoaded;
                                queue.push_back(child_hash);
                            }
                        }
                        blocks_with_unknown_parent->erase(it);
                        AnnounceHeaderTip(*this);
                    }
                }
            } catch (const std::ios_base::failure& e) {
                // Malformed or short data after a valid frame; anything else is not the file's fault.
                LogDebug(BCLog::REINDEX, "%s: unexpected data at file offset 0x%x - %s. continuing\n",
                         "LoadExternalBlockFile", nRewind - 1, e.what());
            }
        }
    } catch (const std::runtime_error& e) {
        GetNotifications().fatalError(
            tinyformat::FormatTranslated("System error while loading external block file: %s", e.what()));
    }
    LogInfo("Loaded %i blocks from external file in %dms", nLoaded,
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClockNow() - start).count());
}
