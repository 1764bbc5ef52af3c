#include <addrman.h>
#include <addrman_impl.h>

#include <crypto/sha256.h>
#include <netgroup.h>
#include <serialize.h>
#include <test/util/addrman.h>
#include <test/util/log_capture.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

const NodeSeconds NOW{std::chrono::seconds{1'700'000'000}};

std::string Ipv4(uint32_t n)
{
    return strprintf("%u.%u.%u.%u", (n >> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
}

/** Routable IPv4 addresses spread over many /16 groups. */
std::string SpreadIpv4(uint32_t i) { return Ipv4(0x0b000000 + i * 0x00010101u); }

class AddrManTest : public ::testing::Test
{
protected:
    void SetUp() override { SetMockTime(NOW.time_since_epoch().count()); }
    void TearDown() override { SetMockTime(0); }

    NetGroupManager m_groups{{}, {}};
    AddrMan m_addrman{m_groups, /*deterministic=*/true, /*consistency_check_ratio=*/1};

    const uint256& Key() { return AddrManTestAccess::Key(m_addrman); }
    AddrInfo* Find(const CService& addr, nid_type* id = nullptr) { return AddrManTestAccess::Find(m_addrman, addr, id); }
    int Check() { return AddrManTestAccess::CheckAddrman(m_addrman); }

    /** The new slot an address reported by `source` would take. */
    std::pair<int, int> NewSlot(const CAddress& addr, const CNetAddr& source)
    {
        const AddrInfo info{addr, source};
        const int bucket{info.NewBucket(Key(), source, m_groups)};
        return {bucket, info.BucketPosition(Key(), true, bucket)};
    }
    std::pair<int, int> TriedSlot(const CAddress& addr)
    {
        const AddrInfo info{addr, CNetAddr{}};
        const int bucket{info.TriedBucket(Key(), m_groups)};
        return {bucket, info.BucketPosition(Key(), false, bucket)};
    }

    /** Two addresses after `start` (by SpreadIpv4 number) whose slots, given by `slot`, are equal. */
    template <typename SlotFn>
    std::pair<CAddress, CAddress> FindCollision(SlotFn slot, uint32_t start = 0)
    {
        std::map<std::pair<int, int>, CAddress> seen;
        for (uint32_t i{start};; ++i) {
            const CAddress addr{test::MakeAddress(SpreadIpv4(i), 8333, NOW - 1h)};
            const auto [it, inserted]{seen.try_emplace(slot(addr), addr)};
            if (!inserted) return {it->second, addr};
        }
    }
};

/** SHA256d over `bytes`, first 8 bytes little-endian: the placement hash, written out by hand. */
uint64_t RecipeHash(const std::vector<unsigned char>& bytes)
{
    unsigned char once[CSHA256::OUTPUT_SIZE];
    unsigned char twice[CSHA256::OUTPUT_SIZE];
    CSHA256{}.Write(bytes.data(), bytes.size()).Finalize(once);
    CSHA256{}.Write(once, sizeof(once)).Finalize(twice);
    uint64_t result{0};
    for (int i{7}; i >= 0; --i) result = (result << 8) | twice[i];
    return result;
}

void Append(std::vector<unsigned char>& out, const std::vector<unsigned char>& bytes, bool with_length)
{
    if (with_length) out.push_back(static_cast<unsigned char>(bytes.size())); // all inputs here are short
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<unsigned char> LittleEndian(uint64_t value, int size)
{
    std::vector<unsigned char> out;
    for (int i{0}; i < size; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return out;
}

TEST_F(AddrManTest, PlacementFollowsTheHashRecipe)
{
    const std::vector<unsigned char> key(Key().begin(), Key().end());
    for (const auto& [ip, port, source_ip] : std::vector<std::tuple<std::string, uint16_t, std::string>>{
             {"250.1.2.1", 8333, "250.1.2.1"},
             {"250.1.2.1", 9999, "252.5.1.1"},
             {"12.34.56.78", 18444, "99.1.2.3"},
             {"2001:470:1:2::5", 8333, "2a00:1:2::1"},
         }) {
        SCOPED_TRACE(ip + ":" + std::to_string(port) + " from " + source_ip);
        const CService service{test::MakeService(ip, port)};
        const CNetAddr source{test::MakeService(source_ip)};
        const AddrInfo info{CAddress{service, NODE_NONE}, source};
        const std::vector<unsigned char> endpoint_key{service.GetKey()};
        const std::vector<unsigned char> group{m_groups.GetGroup(service)};
        const std::vector<unsigned char> source_group{m_groups.GetGroup(source)};

        std::vector<unsigned char> in;
        Append(in, key, false);
        Append(in, endpoint_key, true);
        const uint64_t tried1{RecipeHash(in)};
        in.clear();
        Append(in, key, false);
        Append(in, group, true);
        Append(in, LittleEndian(tried1 % 8, 8), false);
        const int tried_bucket{static_cast<int>(RecipeHash(in) % 256)};
        EXPECT_EQ(info.TriedBucket(Key(), m_groups), tried_bucket);

        in.clear();
        Append(in, key, false);
        Append(in, group, true);
        Append(in, source_group, true);
        const uint64_t new1{RecipeHash(in)};
        in.clear();
        Append(in, key, false);
        Append(in, source_group, true);
        Append(in, LittleEndian(new1 % 64, 8), false);
        const int new_bucket{static_cast<int>(RecipeHash(in) % 1024)};
        EXPECT_EQ(info.NewBucket(Key(), m_groups), new_bucket);

        for (const auto& [table, bucket] : {std::pair{'N', new_bucket}, std::pair{'K', tried_bucket}}) {
            in.clear();
            Append(in, key, false);
            in.push_back(static_cast<unsigned char>(table));
            Append(in, LittleEndian(static_cast<uint32_t>(bucket), 4), false);
            Append(in, endpoint_key, true);
            EXPECT_EQ(info.BucketPosition(Key(), table == 'N', bucket), static_cast<int>(RecipeHash(in) % 64));
        }

        // Added, the entry sits exactly in that slot.
        const CAddress addr{service, NODE_NONE, NOW - 1h};
        if (m_addrman.Add({addr}, source)) {
            EXPECT_NE(AddrManTestAccess::NewTable(m_addrman)[new_bucket][info.BucketPosition(Key(), true, new_bucket)], -1);
        } else {
            ADD_FAILURE() << "not added";
        }
    }
    EXPECT_EQ(Check(), 0);
}

TEST_F(AddrManTest, OneGroupReachesFewBuckets)
{
    std::set<int> new_buckets;
    std::set<int> tried_buckets;
    const CNetAddr source{test::MakeService("250.7.1.1")};
    for (uint32_t i{0}; i < 4000; ++i) {
        const AddrInfo spread{test::MakeAddress(SpreadIpv4(i), 8333, NOW), source};
        // Sources of one /16 group: the source's own bytes beyond the group do not matter.
        new_buckets.insert(spread.NewBucket(Key(), CNetAddr{test::MakeService(Ipv4(0xfa070000 + i))}, m_groups));
        const AddrInfo same_group{test::MakeAddress(Ipv4(0x0c220000 + i), static_cast<uint16_t>(1000 + i), NOW), source};
        tried_buckets.insert(same_group.TriedBucket(Key(), m_groups));
    }
    EXPECT_LE(new_buckets.size(), 64u);
    EXPECT_GT(new_buckets.size(), 32u);
    EXPECT_LE(tried_buckets.size(), 8u);

    // The same address with two ports: two endpoints, one group.
    const CService a{test::MakeService("12.1.2.3", 1)};
    const CService b{test::MakeService("12.1.2.3", 2)};
    EXPECT_NE(a.GetKey(), b.GetKey());
    EXPECT_EQ(m_groups.GetGroup(a), m_groups.GetGroup(b));
}

TEST(AddrInfoTest, QualityBoundaries)
{
    struct Case {
        std::string name;
        std::chrono::seconds last_attempt_ago;
        std::chrono::seconds seen_ago; // negative: ahead of now
        std::optional<std::chrono::seconds> good_ago;
        int32_t attempts;
        bool worthless;
    };
    const std::vector<Case> cases{
        {"fresh", 1h, 1h, std::nullopt, 0, false},
        {"tried a minute ago, 40 days old, 20 failures", 60s, 40 * 24h, std::nullopt, 20, false},
        {"tried 61 s ago, 40 days old", 61s, 40 * 24h, std::nullopt, 0, true},
        {"600 s ahead", 1h, -600s, std::nullopt, 0, false},
        {"601 s ahead", 1h, -601s, std::nullopt, 0, true},
        {"exactly 30 days", 1h, 30 * 24h, std::nullopt, 0, false},
        {"30 days and a second", 1h, 30 * 24h + 1s, std::nullopt, 0, true},
        {"never connected, 2 failures", 1h, 1h, std::nullopt, 2, false},
        {"never connected, 3 failures", 1h, 1h, std::nullopt, 3, true},
        {"connected 8 days ago, 9 failures", 1h, 1h, 8 * 24h, 9, false},
        {"connected 8 days ago, 10 failures", 1h, 1h, 8 * 24h, 10, true},
        {"connected 6 days ago, 10 failures", 1h, 1h, 6 * 24h, 10, false},
    };
    for (const Case& c : cases) {
        AddrInfo info{test::MakeAddress("12.1.2.3", 8333, NOW - c.seen_ago), CNetAddr{}};
        info.m_last_attempt = NOW - c.last_attempt_ago;
        if (c.good_ago) info.m_last_good_connect = NOW - *c.good_ago;
        info.m_attempt_count = c.attempts;
        EXPECT_EQ(info.IsWorthless(NOW), c.worthless) << c.name;
    }

    AddrInfo info{test::MakeAddress("12.1.2.3", 8333, NOW), CNetAddr{}};
    info.m_last_attempt = NOW - 600s;
    EXPECT_DOUBLE_EQ(info.SelectionChance(NOW), 1.0);
    info.m_last_attempt = NOW - 599s;
    EXPECT_DOUBLE_EQ(info.SelectionChance(NOW), 0.01);
    info.m_last_attempt = NOW - 1h;
    info.m_attempt_count = 8;
    const double eight{info.SelectionChance(NOW)};
    EXPECT_DOUBLE_EQ(eight, std::pow(0.66, 8));
    info.m_attempt_count = 12;
    EXPECT_DOUBLE_EQ(info.SelectionChance(NOW), eight);
}

TEST_F(AddrManTest, AddRules)
{
    const CNetAddr source{test::MakeService("250.1.1.1")};

    // Not routable: nothing is created.
    EXPECT_FALSE(m_addrman.Add({test::MakeAddress("192.168.1.1", 8333, NOW)}, source));
    EXPECT_FALSE(m_addrman.Add({test::MakeAddress("127.0.0.1", 8333, NOW)}, source));
    EXPECT_EQ(m_addrman.Count(), 0u);

    // A penalty ages a new entry, except when the address reports itself.
    CAddress penalised{test::MakeAddress("12.1.1.1", 8333, NOW - 10min)};
    ASSERT_TRUE(m_addrman.Add({penalised}, source, 2h));
    EXPECT_EQ(Find(penalised)->nTime, NOW - 10min - 2h);
    const CAddress self{test::MakeAddress("13.1.1.1", 8333, NOW - 10min)};
    ASSERT_TRUE(m_addrman.Add({self}, CNetAddr{self}, 2h));
    EXPECT_EQ(Find(self)->nTime, NOW - 10min);

    // A slightly newer report keeps the time but brings its service bits.
    CAddress refreshed{self};
    refreshed.nTime = NOW - 9min;
    refreshed.nServices = NODE_NETWORK;
    m_addrman.Add({refreshed}, CNetAddr{self});
    EXPECT_EQ(Find(self)->nTime, NOW - 10min);
    EXPECT_EQ(Find(self)->nServices, NODE_NETWORK);
    // One more than the update interval (1 h for an online address) later, the time moves.
    refreshed.nTime = NOW - 10min + 1h + 1s;
    m_addrman.Add({refreshed}, CNetAddr{self});
    EXPECT_EQ(Find(self)->nTime, NOW - 10min + 1h + 1s);
    EXPECT_EQ(Check(), 0);
}

TEST_F(AddrManTest, ReferencesAreLimitedToEight)
{
    const CAddress addr{test::MakeAddress("12.1.1.1", 8333, NOW - 1h)};
    ASSERT_TRUE(m_addrman.Add({addr}, CNetAddr{test::MakeService("250.1.1.1")}));
    CAddress newer{addr};
    for (uint32_t i{0}; i < 2000; ++i) {
        newer.nTime = NOW - 1h + std::chrono::seconds{i + 1};
        m_addrman.Add({newer}, CNetAddr{test::MakeService(Ipv4(0x0d000001 + (i << 16)))});
    }
    EXPECT_EQ(Find(addr)->nRefCount, ADDRMAN_MAX_NEW_REFERENCES);
    EXPECT_EQ(m_addrman.Count(), 1u);
    EXPECT_EQ(Check(), 0);

    // A tried entry gets no new slot.
    ASSERT_TRUE(m_addrman.Good(addr, NOW));
    newer.nTime = NOW;
    EXPECT_FALSE(m_addrman.Add({newer}, CNetAddr{test::MakeService("250.9.1.1")}));
    EXPECT_EQ(Find(addr)->nRefCount, 0);
    EXPECT_EQ(m_addrman.Count(std::nullopt, /*in_new=*/false), 1u);
    EXPECT_EQ(Check(), 0);
}

TEST_F(AddrManTest, OccupiedNewSlot)
{
    const CNetAddr source{test::MakeService("250.1.1.1")};
    const auto [first, second]{FindCollision([&](const CAddress& a) { return NewSlot(a, source); })};

    // A healthy single-reference occupant stays; the newcomer is deleted again.
    ASSERT_TRUE(m_addrman.Add({first}, source));
    EXPECT_FALSE(m_addrman.Add({second}, source));
    EXPECT_NE(Find(first), nullptr);
    EXPECT_EQ(Find(second), nullptr);
    EXPECT_EQ(m_addrman.Count(), 1u);

    // With a second reference the occupant gives the slot up.
    CAddress newer{first};
    for (uint32_t i{0}; Find(first)->nRefCount < 2; ++i) {
        ASSERT_LT(i, 1000u);
        newer.nTime = first.nTime + std::chrono::seconds{i + 1};
        m_addrman.Add({newer}, CNetAddr{test::MakeService(Ipv4(0x0d000001 + (i << 16)))});
    }
    const auto [bucket, position]{NewSlot(first, source)};
    nid_type second_id{-1};
    ASSERT_TRUE(m_addrman.Add({second}, source));
    ASSERT_NE(Find(second, &second_id), nullptr);
    EXPECT_EQ(AddrManTestAccess::NewTable(m_addrman)[bucket][position], second_id);
    EXPECT_EQ(Find(first)->nRefCount, 1);

    // A worthless occupant is replaced too.
    const auto [third, fourth]{FindCollision([&](const CAddress& a) { return NewSlot(a, source); }, 5000)};
    ASSERT_TRUE(m_addrman.Add({third}, source));
    Find(third)->m_attempt_count = 3; // never connected and failed three times
    EXPECT_TRUE(m_addrman.Add({fourth}, source));
    EXPECT_EQ(Find(third), nullptr);
    EXPECT_EQ(Check(), 0);
}

TEST_F(AddrManTest, ClearNewOfAnEmptySlotDoesNothing)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::ADDRMAN);
    AddrManTestAccess::ClearNew(m_addrman, 7, 9);
    EXPECT_TRUE(log.LinesWith("Removed").empty());
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(AddrManTestAccess::SlotId(m_addrman, false, 1024, 0), -1);
    EXPECT_EQ(AddrManTestAccess::SlotId(m_addrman, true, 256, 0), -1);
    EXPECT_EQ(AddrManTestAccess::SlotId(m_addrman, true, 0, 64), -1);
}

TEST_F(AddrManTest, GoodMovesToTriedAndDisplacesTheOccupant)
{
    const CNetAddr source{test::MakeService("250.1.1.1")};
    EXPECT_FALSE(m_addrman.Good(test::MakeService("12.9.9.9"), NOW)); // unknown
    const auto [first, second]{FindCollision([&](const CAddress& a) { return TriedSlot(a); })};
    ASSERT_TRUE(m_addrman.Add({first}, source));
    ASSERT_TRUE(m_addrman.Add({second}, CNetAddr{test::MakeService("251.1.1.1")}));
    ASSERT_TRUE(m_addrman.Good(first, NOW));
    EXPECT_FALSE(m_addrman.Good(first, NOW)); // already tried
    EXPECT_EQ(m_addrman.Count(std::nullopt, false), 1u);
    EXPECT_EQ(m_addrman.Count(Network::NET_IPV4, true), 1u);

    // The slot is taken: a collision, not a move.
    EXPECT_FALSE(m_addrman.Good(second, NOW));
    EXPECT_EQ(AddrManTestAccess::Collisions(m_addrman).size(), 1u);
    EXPECT_EQ(m_addrman.SelectEvictionCandidate().first, static_cast<const CAddress&>(*Find(first)));

    // Resolution with the occupant unreachable for long: the newcomer moves in, the occupant back to new.
    SetMockTime((NOW + 5h).time_since_epoch().count());
    m_addrman.ResolveCollisions();
    EXPECT_TRUE(Find(second)->fInTried);
    EXPECT_FALSE(Find(first)->fInTried);
    EXPECT_EQ(Find(first)->nRefCount, 1);
    EXPECT_TRUE(AddrManTestAccess::Collisions(m_addrman).empty());
    EXPECT_EQ(Check(), 0);
}

TEST_F(AddrManTest, CollisionResolutionRules)
{
    struct Case {
        std::string name;
        std::chrono::seconds occupant_good_ago;
        std::chrono::seconds occupant_attempt_ago;
        std::chrono::seconds newcomer_good_ago;
        bool pending;
        bool replaced;
    };
    const std::vector<Case> cases{
        {"occupant connected 3 h ago", 3h, 3h, 1h, false, false},
        {"occupant tried 30 s ago", 5h, 30s, 1h, true, false},
        {"occupant tried exactly 60 s ago", 5h, 60s, 1h, true, false},
        {"occupant tried 2 min ago without success", 5h, 2min, 1h, false, true},
        {"untestable, newcomer connected 41 min ago", 5h, 5h, 41min, false, true},
        {"untestable, newcomer connected 39 min ago", 5h, 5h, 39min, true, false},
    };
    uint32_t start{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetMockTime(NOW.time_since_epoch().count());
        AddrMan addrman{m_groups, true, 1};
        const auto [occupant, newcomer]{FindCollision(
            [&](const CAddress& a) {
                const AddrInfo info{a, CNetAddr{}};
                const int bucket{info.TriedBucket(AddrManTestAccess::Key(addrman), m_groups)};
                return std::pair{bucket, info.BucketPosition(AddrManTestAccess::Key(addrman), false, bucket)};
            },
            start)};
        start += 3000;
        ASSERT_TRUE(addrman.Add({occupant}, CNetAddr{test::MakeService("250.1.1.1")}));
        ASSERT_TRUE(addrman.Add({newcomer}, CNetAddr{test::MakeService("251.1.1.1")}));
        ASSERT_TRUE(addrman.Good(occupant, NOW - c.occupant_good_ago));
        ASSERT_FALSE(addrman.Good(newcomer, NOW - c.newcomer_good_ago));
        AddrManTestAccess::Find(addrman, occupant)->m_last_attempt = NOW - c.occupant_attempt_ago;

        addrman.ResolveCollisions();
        EXPECT_EQ(AddrManTestAccess::Collisions(addrman).size(), c.pending ? 1u : 0u);
        EXPECT_EQ(AddrManTestAccess::Find(addrman, newcomer)->fInTried, c.replaced);
        EXPECT_EQ(AddrManTestAccess::Find(addrman, occupant)->fInTried, !c.replaced);
        EXPECT_EQ(AddrManTestAccess::CheckAddrman(addrman), 0);
    }
}

TEST_F(AddrManTest, AtMostTenCollisionsPending)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::ADDRMAN);
    // Many addresses of few groups: their tried slots collide often. Checked once at the end: the
    // self-check around each of these thousands of operations would dominate the run.
    AddrMan addrman{m_groups, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::vector<CAddress> addrs;
    for (uint32_t i{0}; i < 3000; ++i) addrs.push_back(test::MakeAddress(Ipv4(0x0c000000 + (i % 4) * 0x10000 + i), 8333, NOW - 1h));
    for (uint32_t i{0}; i < addrs.size(); ++i) addrman.Add({addrs[i]}, CNetAddr{test::MakeService(Ipv4(0xfa000001 + (i << 16)))});
    for (const CAddress& addr : addrs) addrman.Good(addr, NOW);
    EXPECT_EQ(AddrManTestAccess::Collisions(addrman).size(), ADDRMAN_MAX_PENDING_COLLISIONS);
    EXPECT_GT(log.LinesWith("Collision with").size(), ADDRMAN_MAX_PENDING_COLLISIONS);
    EXPECT_NE(log.LinesWith("Collisions=10").size(), 0u);
    EXPECT_EQ(log.LinesWith("Collisions=11").size(), 0u);
    EXPECT_EQ(AddrManTestAccess::CheckAddrman(addrman), 0);
}

TEST_F(AddrManTest, AttemptsCountOncePerSuccessAnywhere)
{
    const CAddress a{test::MakeAddress("12.1.1.1", 8333, NOW - 1h)};
    const CAddress b{test::MakeAddress("13.1.1.1", 8333, NOW - 1h)};
    ASSERT_TRUE(m_addrman.Add({a, b}, CNetAddr{test::MakeService("250.1.1.1")}));
    m_addrman.RecordAttempt(a, true, NOW);
    m_addrman.RecordAttempt(a, true, NOW + 1s);
    EXPECT_EQ(Find(a)->m_attempt_count, 1);
    EXPECT_EQ(Find(a)->m_last_attempt, NOW + 1s);
    m_addrman.RecordAttempt(a, false, NOW + 2s);
    EXPECT_EQ(Find(a)->m_attempt_count, 1);
    // A success anywhere lets the next failure count again.
    m_addrman.Good(b, NOW + 3s);
    m_addrman.RecordAttempt(a, true, NOW + 4s);
    EXPECT_EQ(Find(a)->m_attempt_count, 2);
    m_addrman.RecordAttempt(test::MakeService("14.1.1.1"), true, NOW); // unknown: ignored

    // A disconnection refreshes a last-seen time older than 20 minutes only.
    m_addrman.RecordConnected(a, NOW - 1h + 20min);
    EXPECT_EQ(Find(a)->nTime, NOW - 1h);
    m_addrman.RecordConnected(a, NOW - 1h + 20min + 1s);
    EXPECT_EQ(Find(a)->nTime, NOW - 1h + 20min + 1s);

    m_addrman.UpdateServices(a, NODE_WITNESS);
    EXPECT_EQ(Find(a)->nServices, NODE_WITNESS);
    EXPECT_EQ(Check(), 0);
}

TEST_F(AddrManTest, SelectByTableAndNetwork)
{
    EXPECT_EQ(m_addrman.Select().second, NodeSeconds{});
    EXPECT_FALSE(m_addrman.Select().first.IsValid());

    const CAddress v4{test::MakeAddress("12.1.1.1", 8333, NOW - 1h)};
    const CAddress v6{test::MakeAddress("2a01:1:2:3::4", 8333, NOW - 1h)};
    ASSERT_TRUE(m_addrman.Add({v4, v6}, CNetAddr{test::MakeService("250.1.1.1")}));
    ASSERT_TRUE(m_addrman.Good(v4, NOW));

    // Only tried entries of IPv4: new-only finds nothing there.
    EXPECT_FALSE(m_addrman.Select(/*new_only=*/true, {Network::NET_IPV4}).first.IsValid());
    EXPECT_FALSE(m_addrman.Select(false, {Network::NET_ONION}).first.IsValid());
    for (int i{0}; i < 20; ++i) {
        EXPECT_EQ(static_cast<CService>(m_addrman.Select(true).first), static_cast<CService>(v6));
        EXPECT_EQ(static_cast<CService>(m_addrman.Select(false, {Network::NET_IPV4}).first), static_cast<CService>(v4));
        EXPECT_EQ(static_cast<CService>(m_addrman.Select(false, {Network::NET_IPV6}).first), static_cast<CService>(v6));
    }
    m_addrman.RecordAttempt(v6, false, NOW - 5s);
    EXPECT_EQ(m_addrman.Select(true).second, NOW - 5s);

    // A manager holding only tried entries has nothing new to give.
    AddrMan tried_only{m_groups, true, 1};
    ASSERT_TRUE(tried_only.Add({v4}, CNetAddr{test::MakeService("250.1.1.1")}));
    ASSERT_TRUE(tried_only.Good(v4, NOW));
    EXPECT_FALSE(tried_only.Select(true).first.IsValid());
    EXPECT_TRUE(tried_only.Select(false).first.IsValid());
}

TEST_F(AddrManTest, GetAddrSamplesAShare)
{
    std::vector<CAddress> addrs;
    for (uint32_t i{0}; i < 1100; ++i) addrs.push_back(test::MakeAddress(SpreadIpv4(i), 8333, NOW - 1h));
    for (uint32_t i{0}; i < addrs.size(); ++i) m_addrman.Add({addrs[i]}, CNetAddr{test::MakeService(Ipv4(0xfa000001 + (i << 8)))});
    const size_t total{m_addrman.Count()};
    ASSERT_GE(total, 1000u);

    EXPECT_EQ(m_addrman.GetAddr(0, 23, std::nullopt).size(), total * 23 / 100);
    EXPECT_EQ(m_addrman.GetAddr(100, 23, std::nullopt).size(), 100u);
    EXPECT_EQ(m_addrman.GetAddr(0, 0, std::nullopt).size(), total);
    EXPECT_EQ(m_addrman.GetAddr(0, 250, std::nullopt).size(), total);
    EXPECT_TRUE(m_addrman.GetAddr(0, 0, Network::NET_IPV6).empty());

    // Worthless entries are skipped only when filtering.
    for (const CAddress& addr : addrs) {
        if (AddrInfo* info{Find(addr)}) info->m_attempt_count = 3;
    }
    EXPECT_TRUE(m_addrman.GetAddr(0, 0, std::nullopt, /*filtered=*/true).empty());
    EXPECT_EQ(m_addrman.GetAddr(0, 0, std::nullopt, /*filtered=*/false).size(), total);
    EXPECT_EQ(Check(), 0);
}

TEST_F(AddrManTest, ListEntriesShowsEverySlot)
{
    const CAddress a{test::MakeAddress("12.1.1.1", 8333, NOW - 1h)};
    const CAddress b{test::MakeAddress("13.1.1.1", 8333, NOW - 1h)};
    ASSERT_TRUE(m_addrman.Add({a, b}, CNetAddr{test::MakeService("250.1.1.1")}));
    ASSERT_TRUE(m_addrman.Good(a, NOW));
    const auto tried{m_addrman.ListEntries(true)};
    ASSERT_EQ(tried.size(), 1u);
    EXPECT_EQ(static_cast<CService>(tried[0].first), static_cast<CService>(a));
    EXPECT_TRUE(tried[0].second.tried);
    EXPECT_EQ(tried[0].second.multiplicity, 1);
    EXPECT_EQ(std::pair(tried[0].second.bucket, tried[0].second.position), TriedSlot(a));
    const auto fresh{m_addrman.ListEntries(false)};
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(std::pair(fresh[0].second.bucket, fresh[0].second.position), NewSlot(b, CNetAddr{test::MakeService("250.1.1.1")}));
}

} // namespace
