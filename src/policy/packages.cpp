#include <policy/packages.h>

#include <crypto/sha256.h>
#include <util/check.h>

#include <algorithm>
#include <iterator>
#include <numeric>

namespace {

PackageTxidSet TxidsOf(Package::const_iterator begin, Package::const_iterator end)
{
    PackageTxidSet txids;
    txids.reserve(std::distance(begin, end));
    for (auto it{begin}; it != end; ++it) txids.insert((*it)->GetHash());
    return txids;
}

/** Some input of tx spends an output of a transaction in txids. */
bool SpendsAny(const CTransaction& tx, const PackageTxidSet& txids)
{
    return std::any_of(tx.vin.begin(), tx.vin.end(), [&](const CTxIn& txin) { return txids.contains(txin.prevout.hash); });
}

} // namespace

bool IsTopologicallySorted(const Package& txns)
{
    return IsTopologicallySorted(txns, TxidsOf(txns.begin(), txns.end()));
}

bool IsTopologicallySorted(const Package& txns, PackageTxidSet later_txids)
{
    // The set holds the txids of the transactions not reached yet: spending one of them is spending forward.
    for (const auto& tx : txns) {
        if (SpendsAny(*tx, later_txids)) return false;
        later_txids.erase(tx->GetHash());
    }
    return true;
}

bool IsConflictFreePackage(const Package& txns)
{
    std::unordered_set<COutPoint, SaltedOutpointHasher> spent;
    for (const auto& tx : txns) {
        if (tx->vin.empty()) return false;
        for (const CTxIn& txin : tx->vin) {
            if (spent.contains(txin.prevout)) return false;
        }
        // Only now: two inputs of one transaction spending the same outpoint are not this rule's concern.
        for (const CTxIn& txin : tx->vin) spent.insert(txin.prevout);
    }
    return true;
}

bool CheckPackageWellFormed(const Package& txns, PackageValidationState& state)
{
    const auto fail{[&state](const char* reason) {
        return state.Invalid(PackageValidationOutcome::PACKAGE_POLICY, reason);
    }};

    if (txns.size() > MAX_PACKAGE_COUNT) return fail("package-too-many-transactions");

    // A single transaction answers to the limits of single transactions only.
    if (txns.size() > 1) {
        const int64_t total_weight{std::accumulate(txns.begin(), txns.end(), int64_t{0}, [](int64_t sum, const auto& tx) {
            return sum + GetTransactionWeight(*tx);
        })};
        if (total_weight > MAX_PACKAGE_WEIGHT) return fail("package-too-large");
    }

    PackageTxidSet txids{TxidsOf(txns.begin(), txns.end())};
    if (txids.size() != txns.size()) return fail("package-contains-duplicates");
    if (!IsTopologicallySorted(txns, std::move(txids))) return fail("package-not-sorted");
    if (!IsConflictFreePackage(txns)) return fail("conflict-in-package");
    return true;
}

bool IsChildAndParents(const Package& package)
{
    Assert(std::all_of(package.begin(), package.end(), [](const auto& tx) { return tx != nullptr; }));
    if (package.size() < 2) return false;

    const CTransaction& child{*package.back()};
    PackageTxidSet spent_txids;
    for (const CTxIn& txin : child.vin) spent_txids.insert(txin.prevout.hash);
    return std::all_of(package.begin(), package.end() - 1,
                       [&](const auto& parent) { return spent_txids.contains(parent->GetHash()); });
}

bool IsChildAndIndependentParents(const Package& package)
{
    if (!IsChildAndParents(package)) return false;
    const PackageTxidSet parent_txids{TxidsOf(package.begin(), package.end() - 1)};
    return std::none_of(package.begin(), package.end() - 1,
                        [&](const auto& parent) { return SpendsAny(*parent, parent_txids); });
}

uint256 ComputePackageHash(const std::vector<CTransactionRef>& transactions)
{
    std::vector<Wtxid> wtxids;
    wtxids.reserve(transactions.size());
    for (const auto& tx : transactions) wtxids.push_back(tx->GetWitnessHash());

    // As numbers read little-endian: the last byte is the most significant.
    std::sort(wtxids.begin(), wtxids.end(), [](const Wtxid& a, const Wtxid& b) {
        return std::lexicographical_compare(std::make_reverse_iterator(a.end()), std::make_reverse_iterator(a.begin()),
                                            std::make_reverse_iterator(b.end()), std::make_reverse_iterator(b.begin()));
    });

    CSHA256 hasher;
    for (const Wtxid& wtxid : wtxids) hasher.Write(wtxid.data(), wtxid.size());
    uint256 hash;
    hasher.Finalize(hash.data());
    return hash;
}
