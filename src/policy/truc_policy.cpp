#include <policy/truc_policy.h>

#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>

namespace {

bool IsTruc(const CTransaction& tx) { return tx.version == TRUC_VERSION; }

std::string TooManyAncestors(const CTransaction& tx)
{
    return strprintf("tx %s (wtxid=%s) would have too many ancestors", tx.GetHash().ToString(),
                     tx.GetWitnessHash().ToString());
}

std::string ExceedsDescendantLimit(const CTransaction& parent)
{
    return strprintf("tx %s (wtxid=%s) would exceed descendant count limit", parent.GetHash().ToString(),
                     parent.GetWitnessHash().ToString());
}

std::string InheritanceViolation(const CTransaction& tx, const CTransaction& parent)
{
    if (IsTruc(tx)) {
        return strprintf("version=3 tx %s (wtxid=%s) cannot spend from non-version=3 tx %s (wtxid=%s)",
                         tx.GetHash().ToString(), tx.GetWitnessHash().ToString(), parent.GetHash().ToString(),
                         parent.GetWitnessHash().ToString());
    }
    return strprintf("non-version=3 tx %s (wtxid=%s) cannot spend from version=3 tx %s (wtxid=%s)", tx.GetHash().ToString(),
                     tx.GetWitnessHash().ToString(), parent.GetHash().ToString(), parent.GetWitnessHash().ToString());
}

std::string TooBig(const CTransaction& tx, int64_t vsize)
{
    return strprintf("version=3 tx %s (wtxid=%s) is too big: %u > %u virtual bytes", tx.GetHash().ToString(),
                     tx.GetWitnessHash().ToString(), vsize, TRUC_MAX_VSIZE);
}

std::string ChildTooBig(const CTransaction& tx, int64_t vsize)
{
    return strprintf("version=3 child tx %s (wtxid=%s) is too big: %u > %u virtual bytes", tx.GetHash().ToString(),
                     tx.GetWitnessHash().ToString(), vsize, TRUC_CHILD_MAX_VSIZE);
}

} // namespace

std::vector<size_t> FindPackageParents(const Package& package, const CTransactionRef& ptx)
{
    std::set<Txid> spent;
    for (const CTxIn& in : ptx->vin) spent.insert(in.prevout.hash);
    std::vector<size_t> parents;
    for (size_t i{0}; i < package.size() && package[i] != ptx; ++i) {
        if (spent.contains(package[i]->GetHash())) parents.push_back(i);
    }
    return parents;
}

std::optional<std::pair<std::string, CTransactionRef>> CheckTrucTransaction(const CTxMemPool& pool,
                                                                            const CTransactionRef& ptx,
                                                                            const CTxMemPool::EntryRefs& mempool_parents,
                                                                            const std::set<Txid>& direct_conflicts,
                                                                            int64_t vsize)
{
    AssertLockHeld(pool.cs_mempool);
    const CTransaction& tx{*ptx};
    // Inheritance: no mixing of TRUC and other transactions while unconfirmed.
    for (const CTxMemPoolEntry& parent : mempool_parents) {
        if (IsTruc(parent.GetTx()) != IsTruc(tx)) return std::make_pair(InheritanceViolation(tx, parent.GetTx()), nullptr);
    }
    if (!IsTruc(tx)) return std::nullopt;

    if (vsize > TRUC_MAX_VSIZE) return std::make_pair(TooBig(tx, vsize), nullptr);
    if (mempool_parents.size() + 1 > TRUC_ANCESTOR_LIMIT) return std::make_pair(TooManyAncestors(tx), nullptr);
    if (mempool_parents.empty()) return std::nullopt;

    const CTxMemPoolEntry& parent{mempool_parents.front().get()};
    if (pool.CountAncestors(parent) + 1 > TRUC_ANCESTOR_LIMIT) return std::make_pair(TooManyAncestors(tx), nullptr);
    if (vsize > TRUC_CHILD_MAX_VSIZE) return std::make_pair(ChildTooBig(tx, vsize), nullptr);

    // The parent's existing child leaves the pool when this transaction replaces it.
    const auto parent_it{*Assert(pool.GetIter(parent.GetTx().GetHash()))};
    CTxMemPool::EntrySet descendants;
    pool.CalculateDescendants(parent_it, descendants);
    descendants.erase(parent_it);
    const bool replaces_child{std::any_of(descendants.begin(), descendants.end(), [&](const CTxMemPool::txiter& it) {
        return direct_conflicts.contains(it->GetTx().GetHash());
    })};
    if (replaces_child) return std::nullopt;

    const size_t parent_descendants{pool.CountDescendants(parent)};
    if (parent_descendants + 1 > TRUC_DESCENDANT_LIMIT) {
        // Only a lone child with no other unconfirmed parent can simply be swapped out; after a
        // reorganisation the parent may hold more, and then nothing is offered.
        CTransactionRef sibling;
        if (parent_descendants == 2 && pool.CountAncestors(**descendants.begin()) == 2) {
            sibling = (*descendants.begin())->GetSharedTx();
        }
        return std::make_pair(ExceedsDescendantLimit(parent.GetTx()), sibling);
    }
    return std::nullopt;
}

std::optional<std::string> CheckTrucPackage(const CTxMemPool& pool, const CTransactionRef& ptx, int64_t vsize,
                                            const Package& package, const CTxMemPool::EntryRefs& mempool_parents)
{
    AssertLockHeld(pool.cs_mempool);
    const CTransaction& tx{*ptx};
    const std::vector<size_t> package_parents{FindPackageParents(package, ptx)};
    if (!IsTruc(tx)) {
        for (const CTxMemPoolEntry& parent : mempool_parents) {
            if (IsTruc(parent.GetTx())) return InheritanceViolation(tx, parent.GetTx());
        }
        for (const size_t index : package_parents) {
            if (IsTruc(*package[index])) return InheritanceViolation(tx, *package[index]);
        }
        return std::nullopt;
    }

    if (vsize > TRUC_MAX_VSIZE) return TooBig(tx, vsize);
    if (mempool_parents.size() + package_parents.size() + 1 > TRUC_ANCESTOR_LIMIT) return TooManyAncestors(tx);
    if (!mempool_parents.empty() &&
        pool.CountAncestors(mempool_parents.front()) + package_parents.size() + 1 > TRUC_ANCESTOR_LIMIT) {
        return TooManyAncestors(tx);
    }
    if (mempool_parents.empty() && package_parents.empty()) return std::nullopt;
    if (vsize > TRUC_CHILD_MAX_VSIZE) return ChildTooBig(tx, vsize);

    const bool parent_from_pool{!mempool_parents.empty()};
    const CTransaction& parent{parent_from_pool ? mempool_parents.front().get().GetTx() : *package.at(package_parents.front())};
    const bool parent_has_pool_child{parent_from_pool && pool.CountDescendants(mempool_parents.front()) > 1};

    if (!IsTruc(parent)) return InheritanceViolation(tx, parent);

    for (const CTransactionRef& other : package) {
        if (other == ptx) continue;
        for (const CTxIn& in : other->vin) {
            if (in.prevout.hash == parent.GetHash()) return ExceedsDescendantLimit(parent);
            if (in.prevout.hash == tx.GetHash()) return TooManyAncestors(*other);
        }
    }
    if (parent_has_pool_child) return ExceedsDescendantLimit(parent);
    return std::nullopt;
}
