// The block-tree consistency check: a walk over every entry of the block
// tree, and every chainstate's candidate tips, that asserts the invariants
// header acceptance, block acceptance, activation and invalidation keep. Any
// violation is a fatal internal check naming the broken expression.
//
// The walk is depth first from the genesis block, side branches before the
// best-header chain, and keeps for the path from genesis to the current entry
// the oldest entry with each property of interest (failed, missing data, ...).
// Below a snapshot base those markers restart, as the base stands in for a
// history that was never downloaded.

#include <validation.h>

#include <chain.h>
#include <random.h>
#include <util/check.h>

#include <map>
#include <utility>

bool ChainstateManager::ShouldCheckBlockIndex() const
{
    Assert(m_options.check_block_index);
    const int32_t one_in{*m_options.check_block_index};
    // A negative value, like 0, turns the check off.
    if (one_in <= 0) return false;
    if (one_in == 1) return true;
    FastRandomContext rng;
    return rng.NextBelow(static_cast<uint64_t>(one_in)) == 0;
}

void ChainstateManager::CheckBlockTreeConsistency()
{
    AssertLockHeld(::cs_main);
    if (!ShouldCheckBlockIndex()) return;

    Chainstate& current{CurrentChainstate()};
    // During a re-index no chain is active yet, and only the genesis block may be known.
    if (current.m_chain.Height() < 0) {
        Assert(m_blockman.m_block_index.size() <= 1);
        return;
    }

    Assert(m_best_header);
    Assert(!(m_best_header->nStatus & BLOCK_FAILED_VALID));
    CChain best_hdr_chain;
    best_hdr_chain.AssignTip(*m_best_header);

    // Every entry off the best-header chain, reachable from its parent.
    std::multimap<CBlockIndex*, CBlockIndex*> forward;
    for (auto& item : m_blockman.m_block_index) {
        CBlockIndex& block_index{item.second};
        if (best_hdr_chain.Includes(&block_index)) continue;
        Assert(block_index.pprev);
        forward.emplace(block_index.pprev, &block_index);
    }
    Assert(forward.size() + best_hdr_chain.Height() + 1 == m_blockman.m_block_index.size());

    CBlockIndex* pindex{best_hdr_chain[0]};
    Assert(pindex);
    size_t nNodes{0};
    int nHeight{0};
    // The oldest entry on the path from genesis to pindex with each property; null when none has it.
    CBlockIndex* pindexFirstInvalid{nullptr};
    CBlockIndex* pindexFirstMissing{nullptr};
    CBlockIndex* pindexFirstNeverProcessed{nullptr};
    CBlockIndex* pindexFirstNotTreeValid{nullptr};
    CBlockIndex* pindexFirstNotTransactionsValid{nullptr};
    CBlockIndex* pindexFirstNotChainValid{nullptr};
    CBlockIndex* pindexFirstNotScriptsValid{nullptr};
    // The markers of the path above the snapshot base while the walk is below it, and the
    // other way round.
    CBlockIndex* snap_first_missing{nullptr};
    CBlockIndex* snap_first_never_processed{nullptr};
    CBlockIndex* snap_first_not_transactions_valid{nullptr};
    CBlockIndex* snap_first_not_chain_valid{nullptr};
    CBlockIndex* snap_first_not_scripts_valid{nullptr};
    const CBlockIndex* const snap_base{current.SnapshotBase()};
    const auto swap_at_snapshot_base{[&] {
        if (pindex != snap_base) return;
        std::swap(pindexFirstMissing, snap_first_missing);
        std::swap(pindexFirstNeverProcessed, snap_first_never_processed);
        std::swap(pindexFirstNotTransactionsValid, snap_first_not_transactions_valid);
        std::swap(pindexFirstNotChainValid, snap_first_not_chain_valid);
        std::swap(pindexFirstNotScriptsValid, snap_first_not_scripts_valid);
    }};

    while (pindex != nullptr) {
        ++nNodes;
        const uint32_t level{pindex->nStatus & BLOCK_VALID_MASK};
        if (!pindexFirstInvalid && (pindex->nStatus & BLOCK_FAILED_VALID)) pindexFirstInvalid = pindex;
        if (!pindexFirstMissing && !(pindex->nStatus & BLOCK_HAVE_DATA)) pindexFirstMissing = pindex;
        if (!pindexFirstNeverProcessed && pindex->nTx == 0) pindexFirstNeverProcessed = pindex;
        if (pindex->pprev) {
            if (!pindexFirstNotTreeValid && level < BLOCK_VALID_TREE) pindexFirstNotTreeValid = pindex;
            if (!pindexFirstNotTransactionsValid && level < BLOCK_VALID_TRANSACTIONS) pindexFirstNotTransactionsValid = pindex;
            if (!pindexFirstNotChainValid && level < BLOCK_VALID_SPENDS) pindexFirstNotChainValid = pindex;
            if (!pindexFirstNotScriptsValid && level < BLOCK_VALID_FULL) pindexFirstNotScriptsValid = pindex;
        }

        // The entry itself.
        if (!pindex->pprev) {
            Assert(pindex->GetBlockHash() == GetConsensus().hashGenesisBlock);
            for (const auto& c : m_chainstates) {
                if (c && c->m_chain.Genesis()) Assert(pindex == c->m_chain.Genesis());
            }
        }
        if (!pindex->HaveNumChainTxs()) Assert(pindex->nSequenceId <= SEQ_ID_INIT_FROM_DISK);
        if (!m_blockman.m_have_pruned) {
            Assert(!(pindex->nStatus & BLOCK_HAVE_DATA) == (pindex->nTx == 0));
            Assert(pindexFirstMissing == pindexFirstNeverProcessed);
        } else if (pindex->nStatus & BLOCK_HAVE_DATA) {
            Assert(pindex->nTx > 0);
        }
        if (pindex->nStatus & BLOCK_HAVE_UNDO_RECORD) Assert(pindex->nStatus & BLOCK_HAVE_DATA);
        if (snap_base && snap_base->GetAncestor(pindex->nHeight) == pindex) {
            Assert((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TREE);
        }
        Assert(((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TRANSACTIONS) == (pindex->nTx > 0));
        Assert((pindexFirstNeverProcessed == nullptr || pindex == snap_base) == pindex->HaveNumChainTxs());
        Assert((pindexFirstNotTransactionsValid == nullptr || pindex == snap_base) == pindex->HaveNumChainTxs());
        Assert(pindex->nHeight == nHeight);
        Assert(pindex->pprev == nullptr || pindex->nChainWork >= pindex->pprev->nChainWork);
        Assert(nHeight < 2 || (pindex->pskip && (pindex->pskip->nHeight < nHeight)));
        Assert(pindexFirstNotTreeValid == nullptr);
        if ((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SPENDS) Assert(pindexFirstNotChainValid == nullptr);
        if ((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_FULL) Assert(pindexFirstNotScriptsValid == nullptr);
        if (pindexFirstInvalid == nullptr) {
            Assert((pindex->nStatus & BLOCK_FAILED_VALID) == 0);
        } else {
            Assert(pindex->nStatus & BLOCK_FAILED_VALID);
        }
        if (!pindex->pprev) {
            Assert(pindex->m_chain_tx_count == pindex->nTx);
        } else if (pindex->pprev->m_chain_tx_count && pindex->nTx) {
            Assert(pindex->m_chain_tx_count == pindex->nTx + pindex->pprev->m_chain_tx_count);
        } else {
            Assert((pindex->m_chain_tx_count != 0) == (pindex == snap_base));
        }
        Assert((pindex->nStatus & BLOCK_FAILED_VALID) || pindex->nChainWork <= m_best_header->nChainWork);

        // Its place among each chainstate's candidate tips.
        for (const auto& c : m_chainstates) {
            if (!c || !c->m_chain.Tip()) continue;
            const CBlockIndex* const target{c->TargetBlock()};
            const bool towards_target{!target || target->GetAncestor(pindex->nHeight) == pindex};
            if (node::CBlockIndexWorkComparator{}(pindex, c->m_chain.Tip()) ||
                (pindexFirstNeverProcessed != nullptr && pindex != snap_base)) {
                Assert(!c->setBlockIndexCandidates.contains(pindex));
            } else if (pindexFirstInvalid == nullptr &&
                       (pindexFirstMissing == nullptr || pindex == c->m_chain.Tip() || pindex == c->SnapshotBase()) &&
                       towards_target) {
                Assert(c->setBlockIndexCandidates.contains(pindex));
            }
        }

        // Its place among the stored blocks waiting for an ancestor's data.
        bool foundInUnlinked{false};
        for (auto [it, end]{m_blockman.m_blocks_unlinked.equal_range(pindex->pprev)}; it != end; ++it) {
            Assert(it->first == pindex->pprev);
            if (it->second == pindex) {
                Assert(!foundInUnlinked);
                foundInUnlinked = true;
            }
        }
        if (pindex->pprev && (pindex->nStatus & BLOCK_HAVE_DATA) && pindexFirstNeverProcessed != nullptr &&
            pindexFirstInvalid == nullptr) {
            Assert(foundInUnlinked);
        }
        if (!(pindex->nStatus & BLOCK_HAVE_DATA)) Assert(!foundInUnlinked);
        if (pindexFirstMissing == nullptr) Assert(!foundInUnlinked);
        if (pindex->pprev && (pindex->nStatus & BLOCK_HAVE_DATA) && pindexFirstNeverProcessed == nullptr &&
            pindexFirstMissing != nullptr) {
            // Only pruning takes the data of a block whose descendants keep theirs.
            Assert(m_blockman.m_have_pruned);
            for (const auto& c : m_chainstates) {
                if (!c || !c->m_chain.Tip()) continue;
                if (node::CBlockIndexWorkComparator{}(pindex, c->m_chain.Tip()) || c->setBlockIndexCandidates.contains(pindex)) continue;
                const CBlockIndex* const target{c->TargetBlock()};
                if (pindexFirstInvalid == nullptr && (!target || target->GetAncestor(pindex->nHeight) == pindex)) {
                    Assert(foundInUnlinked);
                }
            }
        }

        // Next: the first child off the best-header chain, then the best-header chain itself.
        swap_at_snapshot_base();
        if (const auto child{forward.lower_bound(pindex)}; child != forward.end() && child->first == pindex) {
            pindex = child->second;
            ++nHeight;
            continue;
        }
        if (best_hdr_chain.Includes(pindex)) {
            ++nHeight;
            pindex = best_hdr_chain[nHeight];
            continue;
        }
        // A leaf of a side branch: climb until an entry has a next sibling or the best-header
        // chain continues.
        while (pindex) {
            swap_at_snapshot_base();
            for (CBlockIndex** marker : {&pindexFirstInvalid, &pindexFirstMissing, &pindexFirstNeverProcessed,
                                         &pindexFirstNotTreeValid, &pindexFirstNotTransactionsValid,
                                         &pindexFirstNotChainValid, &pindexFirstNotScriptsValid}) {
                if (*marker == pindex) *marker = nullptr;
            }
            CBlockIndex* const pindexPar{pindex->pprev};
            auto rangePar{forward.equal_range(pindexPar)};
            while (true) {
                Assert(rangePar.first != rangePar.second);
                if (rangePar.first->second == pindex) break;
                ++rangePar.first;
            }
            ++rangePar.first;
            if (rangePar.first != rangePar.second) {
                pindex = rangePar.first->second;
                break;
            }
            if (pindexPar == best_hdr_chain[nHeight - 1]) {
                pindex = best_hdr_chain[nHeight];
                Assert((pindex == nullptr) == (pindexPar == best_hdr_chain.Tip()));
                break;
            }
            pindex = pindexPar;
            --nHeight;
        }
    }

    Assert(nNodes == forward.size() + best_hdr_chain.Height() + 1);
}
