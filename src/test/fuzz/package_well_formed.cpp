// Package rules over a decoded package: the verdict of CheckPackageWellFormed
// agrees with the rules it is made of, the shape queries agree with each
// other, and the package hash ignores the order of the members.
//
// Input: a package description. Transactions are made in an order in which
// each may spend outputs of earlier ones (or outside outputs, or nothing);
// the package then takes them in a permuted order, possibly with repeats, so
// unsorted, duplicated and conflicting packages all occur.
#include <consensus/validation.h>
#include <policy/packages.h>
#include <primitives/transaction.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace {

const std::set<std::string> REASONS{"package-too-many-transactions", "package-too-large", "package-contains-duplicates",
                                    "package-not-sorted", "conflict-in-package"};

CTransactionRef MakeTx(fuzz::DataProvider& provider, const std::vector<CTransactionRef>& earlier)
{
    CMutableTransaction mtx;
    const auto inputs{provider.ConsumeIntegralInRange<size_t>(0, 3)};
    for (size_t i{0}; i < inputs; ++i) {
        const auto source{provider.ConsumeIntegralInRange<size_t>(0, earlier.size())};
        const auto n{provider.ConsumeIntegralInRange<uint32_t>(0, 2)};
        // The last choice is an outside output, named by a small number.
        const Txid txid{source < earlier.size() ? earlier[source]->GetHash()
                                                : Txid::FromUint256(uint256{std::vector<unsigned char>(32, provider.ConsumeIntegral<uint8_t>())})};
        mtx.vin.emplace_back(COutPoint{txid, n});
    }
    const auto outputs{provider.ConsumeIntegralInRange<size_t>(1, 3)};
    for (size_t i{0}; i < outputs; ++i) mtx.vout.emplace_back(1000, CScript{} << OP_1);
    mtx.nLockTime = provider.ConsumeIntegral<uint32_t>();
    // Now and then a witness near a quarter or a half of the package weight limit makes that limit matter.
    if (!mtx.vin.empty() && provider.ConsumeIntegral<uint8_t>() < 16) {
        const size_t size{provider.PickValue<size_t>({1, 101'000, 202'000})};
        mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(size, 0x01)};
    }
    return MakeTransactionRef(std::move(mtx));
}

bool HasDuplicateTxids(const Package& package)
{
    std::set<Txid> txids;
    for (const auto& tx : package) txids.insert(tx->GetHash());
    return txids.size() != package.size();
}

} // namespace

// Seed: a parent spending an outside output and a child spending the parent, taken in order.
FUZZ_TARGET(package_well_formed, .seeds = {std::string("\x02\x01\x00\x11\x01\x00\x00\x00\x00\xff"
                                                      "\x01\x00\x00\x00\x00\x00\x00\x00\xff\x01\x00", 21),
                                          std::string(60, '\x01'), std::string(40, '\x02')})
{
    fuzz::DataProvider provider{buffer};
    std::vector<CTransactionRef> made;
    const auto count{provider.ConsumeIntegralInRange<size_t>(0, 30)};
    for (size_t i{0}; i < count; ++i) made.push_back(MakeTx(provider, made));
    Assert(IsTopologicallySorted(made));

    // The package: the made transactions in order, or picks from them, with repeats, in any order.
    Package package;
    if (provider.ConsumeBool()) {
        package = made;
    } else {
        const auto picks{provider.ConsumeIntegralInRange<size_t>(0, made.empty() ? 0 : 30)};
        for (size_t i{0}; i < picks; ++i) package.push_back(made[provider.ConsumeIntegralInRange<size_t>(0, made.size() - 1)]);
    }

    PackageValidationState state;
    if (CheckPackageWellFormed(package, state)) {
        Assert(state.IsValid());
        Assert(package.size() <= MAX_PACKAGE_COUNT);
        if (package.size() > 1) {
            const int64_t weight{std::accumulate(package.begin(), package.end(), int64_t{0},
                                                 [](int64_t sum, const auto& tx) { return sum + GetTransactionWeight(*tx); })};
            Assert(weight <= MAX_PACKAGE_WEIGHT);
        }
        Assert(!HasDuplicateTxids(package));
        Assert(IsTopologicallySorted(package));
        Assert(IsConflictFreePackage(package));
    } else {
        Assert(state.IsInvalid());
        Assert(state.GetResult() == PackageValidationOutcome::PACKAGE_POLICY);
        Assert(REASONS.contains(state.RejectReason()));
    }

    const bool child_and_parents{IsChildAndParents(package)};
    if (child_and_parents) Assert(package.size() >= 2);
    if (IsChildAndIndependentParents(package)) Assert(child_and_parents);

    const uint256 hash{ComputePackageHash(package)};
    Package reordered{package.rbegin(), package.rend()};
    if (!reordered.empty()) std::rotate(reordered.begin(), reordered.begin() + provider.ConsumeIntegralInRange<size_t>(0, reordered.size() - 1), reordered.end());
    Assert(ComputePackageHash(reordered) == hash);
}
