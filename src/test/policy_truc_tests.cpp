// TRUC policy: inheritance, sizes, ancestor and descendant limits, sibling
// eviction, and the package form of the rules.
#include <policy/truc_policy.h>

#include <test/util/mempool.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using test::MempoolHarness;

struct TrucFixture {
    MempoolHarness h;

    CTransactionRef Tx(int32_t version, const std::vector<COutPoint>& inputs, size_t outputs = 1)
    {
        CMutableTransaction mtx{*h.MakeTx(inputs, outputs)};
        mtx.version = version;
        return MakeTransactionRef(std::move(mtx));
    }
    CTransactionRef Fresh(int32_t version, size_t outputs = 1) { return Tx(version, {h.NewCoin()}, outputs); }
    CTransactionRef Add(const CTransactionRef& tx)
    {
        EXPECT_TRUE(h.Add(tx));
        return tx;
    }
    CTxMemPool::EntryRefs ParentsOf(const CTransaction& tx)
    {
        LOCK(h.pool->cs_mempool);
        CTxMemPool::EntryRefs parents;
        std::set<Txid> seen;
        for (const CTxIn& in : tx.vin) {
            if (const auto it{h.pool->GetIter(in.prevout.hash)}; it && seen.insert(in.prevout.hash).second) {
                parents.emplace_back(**it);
            }
        }
        return parents;
    }
    std::optional<std::pair<std::string, CTransactionRef>> Single(const CTransactionRef& tx, int64_t vsize,
                                                                  const std::set<Txid>& conflicts = {})
    {
        LOCK(h.pool->cs_mempool);
        return CheckTrucTransaction(*h.pool, tx, ParentsOf(*tx), conflicts, vsize);
    }
    std::optional<std::string> InPackage(const CTransactionRef& tx, const Package& package, int64_t vsize = 200)
    {
        LOCK(h.pool->cs_mempool);
        return CheckTrucPackage(*h.pool, tx, vsize, package, ParentsOf(*tx));
    }
};

std::string Ids(const CTransaction& tx)
{
    return "tx " + tx.GetHash().ToString() + " (wtxid=" + tx.GetWitnessHash().ToString() + ")";
}

COutPoint Out(const CTransactionRef& tx, uint32_t n = 0) { return {tx->GetHash(), n}; }

TEST(TrucPolicyTest, SizeLimits)
{
    TrucFixture f;
    const auto lone{f.Fresh(3)};
    EXPECT_FALSE(f.Single(lone, 10'000));
    EXPECT_FALSE(f.Single(lone, 1'001)) << "the child limit needs a parent";
    const auto too_big{f.Single(lone, 10'001)};
    ASSERT_TRUE(too_big);
    EXPECT_EQ(too_big->first, "version=3 " + Ids(*lone) + " is too big: 10001 > 10000 virtual bytes");
    EXPECT_FALSE(too_big->second);

    const auto parent{f.Add(f.Fresh(3))};
    const auto child{f.Tx(3, {Out(parent)})};
    EXPECT_FALSE(f.Single(child, 1'000));
    const auto child_too_big{f.Single(child, 1'001)};
    ASSERT_TRUE(child_too_big);
    EXPECT_EQ(child_too_big->first, "version=3 child " + Ids(*child) + " is too big: 1001 > 1000 virtual bytes");
}

TEST(TrucPolicyTest, InheritanceBothWays)
{
    TrucFixture f;
    const auto v3_parent{f.Add(f.Fresh(3))};
    const auto v2_parent{f.Add(f.Fresh(2, 2))};
    const auto v2_child{f.Tx(2, {Out(v3_parent)})};
    const auto v3_child{f.Tx(3, {Out(v2_parent)})};

    const auto down{f.Single(v2_child, 100)};
    ASSERT_TRUE(down);
    EXPECT_EQ(down->first, "non-version=3 " + Ids(*v2_child) + " cannot spend from version=3 " + Ids(*v3_parent));
    const auto up{f.Single(v3_child, 100)};
    ASSERT_TRUE(up);
    EXPECT_EQ(up->first, "version=3 " + Ids(*v3_child) + " cannot spend from non-version=3 " + Ids(*v2_parent));

    // Version 2 keeps none of the TRUC limits: many parents, any size.
    const auto other_v2{f.Add(f.Fresh(2))};
    EXPECT_FALSE(f.Single(f.Tx(2, {Out(v2_parent, 1), Out(other_v2)}), 100'000));
}

TEST(TrucPolicyTest, TooManyAncestors)
{
    TrucFixture f;
    const auto a{f.Add(f.Fresh(3))};
    const auto b{f.Add(f.Fresh(3))};
    const auto two_parents{f.Tx(3, {Out(a), Out(b)})};
    const auto res{f.Single(two_parents, 100)};
    ASSERT_TRUE(res);
    EXPECT_EQ(res->first, Ids(*two_parents) + " would have too many ancestors");

    const auto child{f.Add(f.Tx(3, {Out(a)}))};
    const auto grandchild{f.Tx(3, {Out(child)})};
    const auto deep{f.Single(grandchild, 100)};
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->first, Ids(*grandchild) + " would have too many ancestors");
}

TEST(TrucPolicyTest, SiblingOfferedOnlyForALoneChildWithOneParent)
{
    TrucFixture f;
    const auto parent{f.Add(f.Fresh(3, 2))};
    const auto first_child{f.Add(f.Tx(3, {Out(parent, 0)}))};
    const auto second_child{f.Tx(3, {Out(parent, 1)})};
    const std::string parent_named{Ids(*parent) + " would exceed descendant count limit"};

    const auto res{f.Single(second_child, 100)};
    ASSERT_TRUE(res);
    EXPECT_EQ(res->first, parent_named);
    ASSERT_TRUE(res->second);
    EXPECT_EQ(res->second->GetHash(), first_child->GetHash());

    // A child that directly replaces the existing one is no second child.
    const auto replacing{f.Tx(3, {Out(parent, 0)})};
    EXPECT_FALSE(f.Single(replacing, 100, {first_child->GetHash()}));

    // Parent descendant count 3 (the child has its own child): no sibling.
    {
        TrucFixture g;
        const auto p{g.Add(g.Fresh(3, 2))};
        const auto c{g.Add(g.Tx(3, {Out(p, 0)}))};
        g.Add(g.Tx(3, {Out(c)}));
        const auto r{g.Single(g.Tx(3, {Out(p, 1)}), 100)};
        ASSERT_TRUE(r);
        EXPECT_EQ(r->first, Ids(*p) + " would exceed descendant count limit");
        EXPECT_FALSE(r->second);
    }
    // Sibling ancestor count 3 (the child has another unconfirmed parent): no sibling.
    {
        TrucFixture g;
        const auto p{g.Add(g.Fresh(3, 2))};
        const auto other{g.Add(g.Fresh(3))};
        g.Add(g.Tx(3, {Out(p, 0), Out(other)}));
        const auto r{g.Single(g.Tx(3, {Out(p, 1)}), 100)};
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->second);
    }
}

TEST(TrucPolicyTest, FindPackageParents)
{
    TrucFixture f;
    const auto a{f.Fresh(3, 2)};
    const auto unrelated{f.Fresh(3)};
    const auto b{f.Tx(3, {Out(a, 0)})};
    const auto c{f.Tx(3, {Out(b), Out(a, 1)})};
    const Package package{a, unrelated, b, c};
    EXPECT_EQ(FindPackageParents(package, c), (std::vector<size_t>{0, 2}));
    EXPECT_EQ(FindPackageParents(package, b), (std::vector<size_t>{0}));
    EXPECT_TRUE(FindPackageParents(package, a).empty());
    // Only transactions before it count, found by identity.
    EXPECT_TRUE(FindPackageParents(Package{c, a, b}, c).empty());
}

TEST(TrucPolicyTest, PackageShapes)
{
    TrucFixture f;
    const auto p{f.Fresh(3, 2)};
    const auto c{f.Tx(3, {Out(p, 0)})};
    EXPECT_FALSE(f.InPackage(p, {p, c}));
    EXPECT_FALSE(f.InPackage(c, {p, c}));

    // [p, c, gc]: the child fails, naming the grandchild.
    const auto gc{f.Tx(3, {Out(c)})};
    EXPECT_EQ(f.InPackage(c, {p, c, gc}), Ids(*gc) + " would have too many ancestors");

    // [p, c1, c2]: the first child fails, naming the parent.
    const auto c2{f.Tx(3, {Out(p, 1)})};
    EXPECT_EQ(f.InPackage(c, {p, c, c2}), Ids(*p) + " would exceed descendant count limit");

    // Sizes and inheritance within the package.
    EXPECT_EQ(f.InPackage(c, {p, c}, 1'001), "version=3 child " + Ids(*c) + " is too big: 1001 > 1000 virtual bytes");
    EXPECT_EQ(f.InPackage(p, {p, c}, 10'001), "version=3 " + Ids(*p) + " is too big: 10001 > 10000 virtual bytes");
    const auto v2_parent{f.Fresh(2)};
    const auto v3_on_v2{f.Tx(3, {Out(v2_parent)})};
    EXPECT_EQ(f.InPackage(v3_on_v2, {v2_parent, v3_on_v2}),
              "version=3 " + Ids(*v3_on_v2) + " cannot spend from non-version=3 " + Ids(*v2_parent));
    const auto v2_on_v3{f.Tx(2, {Out(p, 1)})};
    EXPECT_EQ(f.InPackage(v2_on_v3, {p, v2_on_v3}),
              "non-version=3 " + Ids(*v2_on_v3) + " cannot spend from version=3 " + Ids(*p));
}

TEST(TrucPolicyTest, PackageChildOfAPoolParentWithAChild)
{
    TrucFixture f;
    const auto parent{f.Add(f.Fresh(3, 2))};
    f.Add(f.Tx(3, {Out(parent, 0)}));
    const auto child{f.Tx(3, {Out(parent, 1)})};
    EXPECT_EQ(f.InPackage(child, {child}), Ids(*parent) + " would exceed descendant count limit");

    // A pool parent with a pool grandparent: too many ancestors.
    const auto pool_child{f.Add(f.Tx(3, {Out(f.Add(f.Fresh(3)))}))};
    const auto deep{f.Tx(3, {Out(pool_child)})};
    EXPECT_EQ(f.InPackage(deep, {deep}), Ids(*deep) + " would have too many ancestors");
}

} // namespace
