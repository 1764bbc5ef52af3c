#include <addrman.h>
#include <addrman_impl.h>

#include <clientversion.h>
#include <netgroup.h>
#include <streams.h>
#include <test/util/addrman.h>
#include <test/util/asmap_encoder.h>
#include <test/util/ios_failure.h>
#include <test/util/log_capture.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const NodeSeconds NOW{std::chrono::seconds{1'700'000'000}};

/** The key of a deterministic manager. */
uint256 DeterministicKey()
{
    NetGroupManager groups{{}, {}};
    AddrMan addrman{groups, true, 0};
    return AddrManTestAccess::Key(addrman);
}

AddrInfo Record(const std::string& ip, const std::string& origin = "250.1.1.1", std::optional<NodeSeconds> good = std::nullopt)
{
    AddrInfo info{test::MakeAddress(ip, 8333, NOW - 1h), CNetAddr{test::MakeService(origin)}};
    if (good) info.m_last_good_connect = *good;
    return info;
}

/** A peers.dat body built field by field, so that each can be set to what a test needs. */
struct Body {
    uint8_t format{4};
    uint8_t compat{36};
    uint256 key{DeterministicKey()};
    std::optional<int32_t> n_new;
    std::optional<int32_t> n_tried;
    int32_t bucket_count{1024};
    std::vector<AddrInfo> news;
    std::vector<AddrInfo> trieds;
    std::map<int32_t, std::vector<int32_t>> buckets;
    uint256 asmap_version{};

    DataStream Bytes() const
    {
        DataStream s;
        s << format << compat << key << n_new.value_or(static_cast<int32_t>(news.size()))
          << n_tried.value_or(static_cast<int32_t>(trieds.size())) << (format >= 1 ? bucket_count ^ (1 << 30) : bucket_count);
        const auto& params{format >= 3 ? CAddress::V2_DISK : CAddress::V1_DISK};
        for (const AddrInfo& info : news) s << params(info);
        for (const AddrInfo& info : trieds) s << params(info);
        for (int32_t b{0}; b < bucket_count; ++b) {
            const auto it{buckets.find(b)};
            s << static_cast<int32_t>(it == buckets.end() ? 0 : it->second.size());
            if (it != buckets.end()) {
                for (const int32_t index : it->second) s << index;
            }
        }
        if (format >= 2) s << asmap_version;
        return s;
    }
};

class AddrManSerializeTest : public ::testing::Test
{
protected:
    void SetUp() override { SetMockTime(NOW.time_since_epoch().count()); }
    void TearDown() override { SetMockTime(0); }

    /** Reads a body into a fresh deterministic manager. */
    std::unique_ptr<AddrMan> Read(DataStream bytes)
    {
        auto addrman{std::make_unique<AddrMan>(m_groups, true, 0)};
        bytes >> *addrman;
        return addrman;
    }

    NetGroupManager m_groups{{}, {}};
};

TEST_F(AddrManSerializeTest, RoundTripRestoresEverySlot)
{
    AddrMan addrman{m_groups, /*deterministic=*/true, 1};
    for (uint32_t i{0}; i < 600; ++i) {
        const CAddress addr{test::MakeAddress(strprintf("%u.%u.%u.1", 12 + i % 40, i % 7, i % 250), 8333, NOW - 1h)};
        addrman.Add({addr}, CNetAddr{test::MakeService(strprintf("250.%u.1.1", i % 30))});
        // Repeated reports give some entries several slots.
        if (i % 5 == 0) {
            CAddress again{addr};
            again.nTime = NOW - 1min;
            addrman.Add({again}, CNetAddr{test::MakeService(strprintf("251.%u.1.1", i % 11))});
        }
        if (i % 3 == 0) addrman.Good(addr, NOW);
    }
    ASSERT_GT(addrman.Count(std::nullopt, false), 50u);

    DataStream stream;
    stream << addrman;
    const std::string head{HexStr(std::span{stream.data(), 2})};
    EXPECT_EQ(head, "0424");
    EXPECT_EQ(HexStr(std::span{stream.data() + 2, 32}), HexStr(AddrManTestAccess::Key(addrman)));
    EXPECT_EQ(HexStr(std::span{stream.data() + 42, 4}), "00040040");

    test::LogCapture log;
    log.logger().EnableCategory(BCLog::ADDRMAN);
    const auto restored{Read(stream)};
    EXPECT_TRUE(log.LinesWith("re-bucketing").empty());
    EXPECT_TRUE(log.LinesWith("addrman lost").empty());
    EXPECT_EQ(restored->Count(std::nullopt, true), addrman.Count(std::nullopt, true));
    EXPECT_EQ(restored->Count(std::nullopt, false), addrman.Count(std::nullopt, false));
    for (const bool tried : {true, false}) {
        const auto before{addrman.ListEntries(tried)};
        const auto after{restored->ListEntries(tried)};
        ASSERT_EQ(before.size(), after.size());
        for (size_t i{0}; i < before.size(); ++i) {
            EXPECT_EQ(static_cast<const CAddress&>(before[i].first), static_cast<const CAddress&>(after[i].first));
            EXPECT_EQ(before[i].first.m_origin, after[i].first.m_origin);
            EXPECT_EQ(before[i].first.m_last_good_connect, after[i].first.m_last_good_connect);
            EXPECT_EQ(before[i].second.bucket, after[i].second.bucket);
            EXPECT_EQ(before[i].second.position, after[i].second.position);
            EXPECT_EQ(before[i].second.multiplicity, after[i].second.multiplicity);
        }
    }
}

TEST_F(AddrManSerializeTest, ChangedBucketingPlacesEntriesFromTheirOrigin)
{
    // A holds its own slot and a second one; B then takes A's own slot (A has two references).
    AddrMan addrman{m_groups, true, 1};
    const uint256 key{AddrManTestAccess::Key(addrman)};
    const CNetAddr source_a{test::MakeService("250.1.1.1")};
    const CNetAddr source_b{test::MakeService("251.1.1.1")};
    const auto own_slot{[&](const CAddress& addr, const CNetAddr& source) {
        const AddrInfo info{addr, source};
        const int bucket{info.NewBucket(key, m_groups)};
        return std::pair{bucket, info.BucketPosition(key, true, bucket)};
    }};
    std::optional<CAddress> a, b;
    std::map<std::pair<int, int>, CAddress> seen;
    for (uint32_t i{0}; !b; ++i) {
        const CAddress addr{test::MakeAddress(strprintf("%u.%u.%u.7", 12 + i % 100, (i / 100) % 250, i % 250), 8333, NOW - 1h)};
        const bool from_a{i % 2 == 0};
        const auto slot{own_slot(addr, from_a ? source_a : source_b)};
        if (from_a) {
            seen.try_emplace(slot, addr);
        } else if (const auto it{seen.find(slot)}; it != seen.end()) {
            a = it->second;
            b = addr;
        }
    }
    ASSERT_TRUE(addrman.Add({*a}, source_a));
    CAddress again{*a};
    for (uint32_t i{0}; AddrManTestAccess::Find(addrman, *a)->nRefCount < 2; ++i) {
        again.nTime = NOW - 1h + std::chrono::seconds{i + 1};
        addrman.Add({again}, CNetAddr{test::MakeService(strprintf("13.%u.1.1", i))});
    }
    ASSERT_TRUE(addrman.Add({*b}, source_b));
    ASSERT_EQ(AddrManTestAccess::Find(addrman, *a)->nRefCount, 1);
    ASSERT_EQ(addrman.Count(), 2u);

    // Both entries now want the same slot: one is lost.
    DataStream stream;
    stream << addrman;
    const size_t checksum_at{stream.size() - 32};
    stream[checksum_at] = std::byte{0xAA};
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::ADDRMAN);
    const auto restored{Read(stream)};
    EXPECT_EQ(log.LinesWith("Bucketing method was updated, re-bucketing addrman entries from disk").size(), 1u);
    EXPECT_EQ(log.LinesWith("addrman lost 1 new and 0 tried addresses due to collisions or invalid addresses").size(), 1u);
    EXPECT_EQ(restored->Count(), 1u);
    for (const auto& [info, location] : restored->ListEntries(false)) {
        EXPECT_EQ(std::pair(location.bucket, location.position), own_slot(info, info.m_origin));
    }
}

TEST_F(AddrManSerializeTest, ChangedOrRemovedAsMapRebuckets)
{
    // Two ASes over many /16 groups: far fewer groups with the map than without it.
    const std::vector<test::AsmapPrefix> table{{test::MappedIPv4(12, 0, 0, 0), 96 + 6, 100}, {test::MappedIPv4(16, 0, 0, 0), 96 + 5, 200}};
    std::vector<std::byte> map_bytes{test::EncodeAsmap(table)};
    const std::span<const std::byte> map_view{map_bytes};
    const NetGroupManager with_map{map_view, std::move(map_bytes)};
    AddrMan addrman{with_map, true, 1};
    for (uint32_t i{0}; i < 3000; ++i) {
        const CAddress addr{test::MakeAddress(strprintf("%u.%u.%u.1", 12 + i % 12, (i / 12) % 250, i % 250), 8333, NOW - 1h)};
        addrman.Add({addr}, CNetAddr{test::MakeService(strprintf("%u.%u.1.1", 12 + i % 12, i % 200))});
        if (i % 4 == 0) addrman.Good(addr, NOW);
    }
    DataStream stream;
    stream << addrman;

    for (const bool removed : {true, false}) {
        SCOPED_TRACE(removed ? "map removed" : "map changed");
        const std::vector<test::AsmapPrefix> other_table{{test::MappedIPv4(12, 0, 0, 0), 96 + 4, 300}};
        std::vector<std::byte> other_bytes{removed ? std::vector<std::byte>{} : test::EncodeAsmap(other_table)};
        const std::span<const std::byte> other_view{other_bytes};
        const NetGroupManager groups{other_view, std::move(other_bytes)};
        test::LogCapture log;
        log.logger().EnableCategory(BCLog::ADDRMAN);
        AddrMan restored{groups, true, 0};
        DataStream copy{stream};
        copy >> restored;
        EXPECT_EQ(AddrManTestAccess::CheckAddrman(restored), 0);
        EXPECT_EQ(log.LinesWith("Bucketing method was updated, re-bucketing addrman entries from disk").size(), 1u);
        const size_t lost_new{addrman.Count(std::nullopt, true) - restored.Count(std::nullopt, true)};
        const size_t lost_tried{addrman.Count(std::nullopt, false) - restored.Count(std::nullopt, false)};
        ASSERT_GT(lost_new + lost_tried, 0u);
        EXPECT_EQ(log.LinesWith(strprintf("addrman lost %i new and %i tried addresses", lost_new, lost_tried)).size(), 1u);
        // Every new entry sits in the bucket its origin gives under the new grouping, once.
        const uint256 key{AddrManTestAccess::Key(restored)};
        for (const auto& [info, location] : restored.ListEntries(false)) {
            EXPECT_EQ(location.bucket, info.NewBucket(key, groups));
            EXPECT_EQ(location.multiplicity, 1);
        }
        for (const auto& [info, location] : restored.ListEntries(true)) EXPECT_EQ(location.bucket, info.TriedBucket(key, groups));
    }
}

TEST_F(AddrManSerializeTest, MalformedBodies)
{
    struct Case {
        std::string name;
        std::function<void(Body&)> shape;
        std::string failure; // empty: the body reads
        std::function<void(AddrMan&)> check{};
    };
    const auto too_new{"Unsupported format of addrman database: 9. It is compatible with formats >=5, but the maximum supported by this version of " +
                       std::string{PACKAGE_NAME} + " is 4."};
    const std::vector<Case> cases{
        {"compat 31", [](Body& b) { b.compat = 31; }, "Corrupted addrman database: The compat value (31) is lower than the expected minimum value 32."},
        {"compat 36 with format 9", [](Body& b) { b.format = 9; b.news = {Record("12.1.1.1")}; b.buckets[5] = {0}; }, "",
         [](AddrMan& a) { EXPECT_EQ(a.Count(), 1u); }},
        {"compat 37", [](Body& b) { b.format = 9; b.compat = 37; }, too_new},
        {"nNew 65536", [](Body& b) { b.n_new = 65536; }, "DataStream::read(): end of data"},
        {"nNew 65537", [](Body& b) { b.n_new = 65537; }, "Corrupt AddrMan serialization: nNew=65537, should be in [0, 65536]"},
        {"nNew -1", [](Body& b) { b.n_new = -1; }, "Corrupt AddrMan serialization: nNew=-1, should be in [0, 65536]"},
        {"nTried 16385", [](Body& b) { b.n_tried = 16385; }, "Corrupt AddrMan serialization: nTried=16385, should be in [0, 16384]"},
        {"nTried -1", [](Body& b) { b.n_tried = -1; }, "Corrupt AddrMan serialization: nTried=-1, should be in [0, 16384]"},
        {"duplicate endpoint", [](Body& b) { b.news = {Record("12.1.1.1"), Record("12.1.1.1", "251.1.1.1")}; b.buckets[1] = {0}; b.buckets[2] = {1}; },
         "Corrupt data. Consistency check failed with code -5"},
        {"stray indices", [](Body& b) { b.news = {Record("12.1.1.1")}; b.buckets[3] = {-1, 1, 0, 7}; }, "",
         [](AddrMan& a) { EXPECT_EQ(a.Count(), 1u); }},
        {"nine references keep eight", [](Body& b) {
             b.news = {Record("12.1.1.1")};
             for (int32_t bucket{0}; bucket < 9; ++bucket) b.buckets[bucket * 100] = {0};
         }, "", [](AddrMan& a) {
             const auto slots{a.ListEntries(false)};
             ASSERT_EQ(slots.size(), 8u);
             EXPECT_EQ(slots[0].second.multiplicity, 8);
         }},
        {"unreferenced new entry", [](Body& b) { b.news = {Record("12.1.1.1"), Record("13.1.1.1")}; b.buckets[9] = {1}; }, "",
         [](AddrMan& a) { EXPECT_EQ(a.Count(), 1u); }},
        {"two tried on one slot", [](Body& b) {
             b.trieds = {Record("12.1.1.1", "250.1.1.1", NOW), Record("12.1.1.1", "251.1.1.1", NOW)};
         }, "", [](AddrMan& a) { EXPECT_EQ(a.Count(std::nullopt, false), 1u); }},
        {"tried with invalid address", [](Body& b) { b.trieds = {Record("0.0.0.0", "250.1.1.1", NOW), Record("12.1.1.1", "250.1.1.1", NOW)}; }, "",
         [](AddrMan& a) { EXPECT_EQ(a.Count(std::nullopt, false), 1u); }},
        {"format 2 with a bit-29 word", [](Body& b) {
             b.format = 2;
             b.compat = 32;
         }, "Unsupported CAddress disk format version"},
        {"format 0 restores old buckets without an AS map", [](Body& b) {
             b.format = 0;
             b.compat = 32;
             b.news = {Record("12.1.1.1")};
             b.buckets[700] = {0};
         }, "", [](AddrMan& a) { EXPECT_EQ(a.ListEntries(false).at(0).second.bucket, 700); }},
        {"format 4 restores old buckets", [](Body& b) { b.news = {Record("12.1.1.1")}; b.buckets[700] = {0}; }, "",
         [](AddrMan& a) { EXPECT_EQ(a.ListEntries(false).at(0).second.bucket, 700); }},
        {"bucket count 1023 re-buckets", [](Body& b) { b.bucket_count = 1023; b.news = {Record("12.1.1.1")}; b.buckets[700] = {0}; }, "",
         [](AddrMan& a) { EXPECT_NE(a.ListEntries(false).at(0).second.bucket, 700); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Body body;
        c.shape(body);
        DataStream bytes{body.Bytes()};
        if (c.name == "format 2 with a bit-29 word") {
            // One entry written in the BIP155 form into a body whose format does not allow it.
            bytes = DataStream{};
            bytes << body.format << body.compat << body.key << int32_t{1} << int32_t{0} << int32_t{1024 ^ (1 << 30)}
                  << CAddress::V2_DISK(Record("12.1.1.1"));
        }
        AddrMan addrman{m_groups, true, 0};
        if (c.failure.empty()) {
            bytes >> addrman;
            EXPECT_EQ(AddrManTestAccess::CheckAddrman(addrman), 0);
            if (c.check) c.check(addrman);
        } else {
            test::ExpectIosFailure([&] { bytes >> addrman; }, c.failure);
        }
    }

    // Only the too-new format raises the dedicated error type.
    Body body;
    body.compat = 37;
    AddrMan addrman{m_groups, true, 0};
    DataStream bytes{body.Bytes()};
    EXPECT_THROW(bytes >> addrman, InvalidAddrManVersionError);
}

TEST_F(AddrManSerializeTest, Format3LegacyWordKeepsBip155Origin)
{
    // Version word 220000: the address in the legacy 16-byte form, the origin still in the BIP155 form.
    const std::string record{std::string{"605b0300"} +               // version word
                             "00f15365" +                              // time 1700000000
                             "0000000000000000" +                      // services
                             "00000000000000000000ffff0c010101" +      // 12.1.1.1, legacy form
                             "208d" +                                  // port 8333
                             "0104fa010101" +                          // origin 250.1.1.1, BIP155 form
                             "0000000000000000" + "00000000"};         // last success, attempts
    DataStream bytes;
    bytes << uint8_t{3} << uint8_t{35} << DeterministicKey() << int32_t{1} << int32_t{0} << int32_t{1024 ^ (1 << 30)};
    const auto raw{ParseHexBytes(record)};
    ASSERT_TRUE(raw);
    bytes.write(std::as_bytes(std::span{*raw}));
    for (int32_t b{0}; b < 1024; ++b) {
        bytes << int32_t{b == 3 ? 1 : 0};
        if (b == 3) bytes << int32_t{0};
    }
    bytes << uint256{};
    AddrMan addrman{m_groups, true, 0};
    bytes >> addrman;
    const auto entries{addrman.ListEntries(false)};
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first.ToAddrPortString(), "12.1.1.1:8333");
    EXPECT_EQ(entries[0].first.m_origin.ToAddrString(), "250.1.1.1");
}

} // namespace
