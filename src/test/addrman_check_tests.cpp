#include <addrman.h>
#include <addrman_impl.h>

#include <netgroup.h>
#include <random.h>
#include <test/util/addrman.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const NodeSeconds NOW{std::chrono::seconds{1'700'000'000}};

/** A manager with new entries (one of them in two slots) and tried entries, checked to 0. */
class BrokenManager
{
public:
    BrokenManager()
    {
        SetMockTime(NOW.time_since_epoch().count());
        for (uint32_t i{0}; i < 12; ++i) {
            const CAddress addr{test::MakeAddress(strprintf("%u.%u.1.1", 12 + i, i), 8333, NOW - 1h)};
            m_addrman.Add({addr}, CNetAddr{test::MakeService(strprintf("250.%u.1.1", i))});
        }
        for (const auto& [id, info] : AddrManTestAccess::MapInfo(m_addrman)) {
            if (tried_id == -1) {
                tried_id = id;
            } else if (new_id == -1) {
                new_id = id;
            }
        }
        m_addrman.Good(AddrManTestAccess::MapInfo(m_addrman).at(tried_id), NOW);
        SetMockTime(0);
    }

    AddrMan& addrman() { return m_addrman; }
    auto& MapInfo() { return AddrManTestAccess::MapInfo(m_addrman); }
    AddrInfo& Info(nid_type id) { return MapInfo().at(id); }
    const uint256& Key() { return AddrManTestAccess::Key(m_addrman); }
    auto& New() { return AddrManTestAccess::NewTable(m_addrman); }
    auto& Tried() { return AddrManTestAccess::TriedTable(m_addrman); }
    int Check() { return AddrManTestAccess::CheckAddrman(m_addrman); }

    std::pair<int, int> TriedSlot(nid_type id)
    {
        const int bucket{Info(id).TriedBucket(Key(), m_groups)};
        return {bucket, Info(id).BucketPosition(Key(), false, bucket)};
    }
    std::pair<int, int> NewSlot(nid_type id)
    {
        const int bucket{Info(id).NewBucket(Key(), m_groups)};
        return {bucket, Info(id).BucketPosition(Key(), true, bucket)};
    }
    /** Another new bucket whose slot for this entry is empty. */
    int FreeNewBucket(nid_type id, int after)
    {
        for (int bucket{after + 1};; ++bucket) {
            if (New()[bucket][Info(id).BucketPosition(Key(), true, bucket)] == -1) return bucket;
        }
    }

    nid_type tried_id{-1};
    nid_type new_id{-1};

private:
    NetGroupManager m_groups{{}, {}};
    AddrMan m_addrman{m_groups, /*deterministic=*/true, /*consistency_check_ratio=*/0};
};

TEST(AddrManCheckTest, EveryCodeFromAHandBrokenManager)
{
    struct Case {
        int code;
        std::string what;
        std::function<void(BrokenManager&)> breaks;
    };
    const std::vector<Case> cases{
        {0, "intact", [](BrokenManager&) {}},
        {0, "an empty per-network record", [](BrokenManager& m) { AddrManTestAccess::PerNetwork(m.addrman())[Network::NET_ONION]; }},
        {-1, "tried without success time", [](BrokenManager& m) { m.Info(m.tried_id).m_last_good_connect = NodeSeconds{}; }},
        {-2, "tried with references", [](BrokenManager& m) { m.Info(m.tried_id).nRefCount = 1; }},
        {-3, "nine references", [](BrokenManager& m) { m.Info(m.new_id).nRefCount = 9; }},
        {-3, "negative references", [](BrokenManager& m) { m.Info(m.new_id).nRefCount = -1; }},
        {-4, "no references", [](BrokenManager& m) { m.Info(m.new_id).nRefCount = 0; }},
        {-5, "endpoint mapped to another id",
         [](BrokenManager& m) { AddrManTestAccess::MapServiceId(m.addrman())[m.Info(m.new_id)] = m.tried_id; }},
        {-5, "endpoint not mapped", [](BrokenManager& m) { AddrManTestAccess::MapServiceId(m.addrman()).erase(m.Info(m.new_id)); }},
        {-6, "negative attempt time", [](BrokenManager& m) { m.Info(m.new_id).m_last_attempt = NodeSeconds{-1s}; }},
        {-7, "counts off the random order", [](BrokenManager& m) { ++AddrManTestAccess::NewCount(m.addrman()); }},
        {-8, "negative success time", [](BrokenManager& m) { m.Info(m.new_id).m_last_good_connect = NodeSeconds{-1s}; }},
        {-9, "tried count", [](BrokenManager& m) {
             ++AddrManTestAccess::TriedCount(m.addrman());
             --AddrManTestAccess::NewCount(m.addrman());
         }},
        {-10, "new count", [](BrokenManager& m) {
             AddrManTestAccess::RandomOrder(m.addrman()).push_back(m.new_id);
             ++AddrManTestAccess::NewCount(m.addrman());
         }},
        {-11, "untried id in a tried slot", [](BrokenManager& m) {
             const auto [bucket, position]{m.TriedSlot(m.tried_id)};
             m.Tried()[(bucket + 1) % 256][position] = m.new_id;
         }},
        {-12, "two references held by three slots", [](BrokenManager& m) {
             const int second{m.FreeNewBucket(m.new_id, -1)};
             const int third{m.FreeNewBucket(m.new_id, second)};
             for (const int bucket : {second, third}) m.New()[bucket][m.Info(m.new_id).BucketPosition(m.Key(), true, bucket)] = m.new_id;
             m.Info(m.new_id).nRefCount = 2;
         }},
        {-13, "tried entry in no slot", [](BrokenManager& m) {
             const auto [bucket, position]{m.TriedSlot(m.tried_id)};
             m.Tried()[bucket][position] = -1;
         }},
        {-14, "wrong random index", [](BrokenManager& m) {
             AddrInfo& info{m.Info(m.new_id)};
             info.m_random_index = (info.m_random_index + 1) % static_cast<int32_t>(m.MapInfo().size());
         }},
        {-15, "two references held by one slot", [](BrokenManager& m) { m.Info(m.new_id).nRefCount = 2; }},
        {-17, "tried entry in another bucket", [](BrokenManager& m) {
             const auto [bucket, position]{m.TriedSlot(m.tried_id)};
             m.Tried()[bucket][position] = -1;
             m.Tried()[(bucket + 1) % 256][position] = m.tried_id;
         }},
        {-18, "tried entry at another position", [](BrokenManager& m) {
             const auto [bucket, position]{m.TriedSlot(m.tried_id)};
             m.Tried()[bucket][position] = -1;
             m.Tried()[bucket][(position + 1) % 64] = m.tried_id;
         }},
        {-19, "new entry at another position", [](BrokenManager& m) {
             const auto [bucket, position]{m.NewSlot(m.new_id)};
             ASSERT_EQ(m.New()[bucket][position], m.new_id);
             m.New()[bucket][position] = -1;
             m.New()[bucket][(position + 1) % 64] = m.new_id;
         }},
        {-20, "per-network record missing", [](BrokenManager& m) { AddrManTestAccess::PerNetwork(m.addrman()).erase(Network::NET_IPV4); }},
        {-21, "per-network count wrong", [](BrokenManager& m) { ++AddrManTestAccess::PerNetwork(m.addrman())[Network::NET_IPV4].new_count; }},
    };
    for (const Case& c : cases) {
        BrokenManager manager;
        ASSERT_EQ(manager.Check(), 0);
        c.breaks(manager);
        EXPECT_EQ(manager.Check(), c.code) << c.what;
    }

    NetGroupManager groups{{}, {}};
    AddrMan fresh{groups, false, 0};
    EXPECT_EQ(AddrManTestAccess::CheckAddrman(fresh), 0);
    AddrManTestAccess::Key(fresh).SetNull();
    EXPECT_EQ(AddrManTestAccess::CheckAddrman(fresh), -16);
}

/** Random streams of every operation, on a small address space so that slots and collisions are shared.
 *  The manager checks itself around every operation (ratio 1) and stops the test process on a failure. */
TEST(AddrManCheckTest, RandomOperationStreamsStayConsistent)
{
    NetGroupManager groups{{}, {}};
    for (uint64_t seed{1}; seed <= 4; ++seed) {
        FastRandomContext rng{uint256{std::vector<unsigned char>(32, static_cast<unsigned char>(seed))}};
        AddrMan addrman{groups, /*deterministic=*/true, /*consistency_check_ratio=*/1};
        NodeSeconds now{NOW};
        const auto random_addr{[&] {
            const uint32_t n{static_cast<uint32_t>(rng.NextBelow(400))};
            if (n % 7 == 0) return test::MakeAddress(strprintf("2a01:%x::%x", n % 5, n), static_cast<uint16_t>(8333 + n % 3), now - std::chrono::seconds{rng.NextBelow(3 * 86400)});
            return test::MakeAddress(strprintf("%u.%u.%u.1", 12 + n % 6, n % 9, n), static_cast<uint16_t>(8333 + n % 2), now - std::chrono::seconds{rng.NextBelow(40 * 86400)});
        }};
        for (int op{0}; op < 1500; ++op) {
            now += std::chrono::seconds{rng.NextBelow(600)};
            SetMockTime(now.time_since_epoch().count());
            switch (rng.NextBelow(10)) {
            case 0:
            case 1:
            case 2: {
                std::vector<CAddress> batch;
                for (uint64_t i{0}, n{1 + rng.NextBelow(8)}; i < n; ++i) batch.push_back(random_addr());
                addrman.Add(batch, CNetAddr{test::MakeService(strprintf("250.%u.1.1", rng.NextBelow(20)))}, std::chrono::seconds{rng.NextBelow(7200)});
                break;
            }
            case 3: addrman.Good(random_addr(), now); break;
            case 4: addrman.RecordAttempt(random_addr(), rng.NextBits(1), now); break;
            case 5: addrman.Select(rng.NextBits(1), rng.NextBits(1) ? std::unordered_set<Network>{} : std::unordered_set<Network>{Network::NET_IPV6}); break;
            case 6: addrman.GetAddr(rng.NextBelow(50), rng.NextBelow(30), std::nullopt, rng.NextBits(1)); break;
            case 7: addrman.ResolveCollisions(); break;
            case 8: addrman.SelectEvictionCandidate(); break;
            case 9: addrman.RecordConnected(random_addr(), now); break;
            }
        }
        EXPECT_EQ(AddrManTestAccess::CheckAddrman(addrman), 0);
        EXPECT_GT(addrman.Count(std::nullopt, false), 0u);
        EXPECT_GT(addrman.Count(std::nullopt, true), 0u);
    }
    SetMockTime(0);
}

} // namespace
