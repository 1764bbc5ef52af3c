// The AS-map validity check on encoder-built and hand-written maps, and the
// loader of map files.
#include <asmap.h>
#include <random.h>
#include <test/util/asmap_encoder.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace {

using test::AsmapPrefix;
using test::AsmapWriter;

std::vector<AsmapPrefix> RandomTable(FastRandomContext& rng)
{
    std::vector<AsmapPrefix> table(1 + rng.NextBelow(40));
    for (auto& prefix : table) {
        for (auto& b : prefix.address) b = std::byte(rng.NextBits(8));
        prefix.address[0] = std::byte(rng.NextBits(2)); // nested and overlapping prefixes
        prefix.bits = int(rng.NextBelow(129));
        prefix.asn = rng.NextBits(1) == 1 ? 0 : 1 + uint32_t(rng.NextBelow(100000));
    }
    return table;
}

std::array<std::byte, 16> RandomAddress(FastRandomContext& rng)
{
    std::array<std::byte, 16> address;
    for (auto& b : address) b = std::byte(rng.NextBits(8));
    address[0] = std::byte(rng.NextBits(2));
    return address;
}

TEST(AsmapValidateTest, EncodedMapsAreValidAndAgreeWithTheOracle)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (int round{0}; round < 200; ++round) {
        const std::vector<AsmapPrefix> table{RandomTable(rng)};
        const std::vector<std::byte> map{test::EncodeAsmap(table)};
        if (map.empty()) continue;
        ASSERT_TRUE(ValidateAsmap(map, 128)) << "round " << round;
        for (int probe{0}; probe < 50; ++probe) {
            const auto address{RandomAddress(rng)};
            EXPECT_EQ(AsmapLookup(map, address), test::LongestPrefixAs(table, address));
        }
        // Whatever one flipped bit turns the map into, the check either rejects it or the lookup runs
        // to an answer.
        std::vector<std::byte> flipped{map};
        const size_t bit{rng.NextBelow(flipped.size() * 8)};
        flipped[bit / 8] ^= std::byte(1 << (bit % 8));
        if (ValidateAsmap(flipped, 128)) {
            for (int probe{0}; probe < 20; ++probe) AsmapLookup(flipped, RandomAddress(rng));
        }
    }
}

TEST(AsmapValidateTest, HandWrittenPrograms)
{
    struct Case {
        std::string name;
        std::function<std::vector<std::byte>()> build;
        bool valid;
    };
    const auto program{[](std::function<void(AsmapWriter&)> write) {
        return [write] {
            AsmapWriter w;
            write(w);
            return w.Finish();
        };
    }};
    const std::vector<Case> cases{
        {"empty", [] { return std::vector<std::byte>{}; }, false},
        {"RETURN 1 padded with zeros", [] { return std::vector<std::byte>(3); }, true},
        {"RETURN 1 with a padding bit of 1", [] {
             std::vector<std::byte> map(3);
             map[2] = std::byte{0x80};
             return map;
         }, false},
        {"RETURN 1 and more than 7 bits after it", [] { return std::vector<std::byte>(4); }, false},
        {"ends after a DEFAULT", program([](AsmapWriter& w) { w.Default(5); }), false},
        {"DEFAULT then RETURN", program([](AsmapWriter& w) { w.Default(5); w.Return(6); }), false},
        {"DEFAULT, MATCH, RETURN", program([](AsmapWriter& w) { w.Default(5); w.Match(1, 1); w.Return(6); }), true},
        {"two DEFAULTs", program([](AsmapWriter& w) { w.Default(5); w.Default(6); w.Match(1, 1); w.Return(6); }), false},
        {"two short MATCHes in a row", program([](AsmapWriter& w) { w.Match(5, 3); w.Match(5, 3); w.Return(7); }), false},
        {"a full MATCH, then a short one", program([](AsmapWriter& w) { w.Match(0xA5, 8); w.Match(5, 3); w.Return(7); }), true},
        {"a short MATCH, then a full one", program([](AsmapWriter& w) { w.Match(5, 3); w.Match(0xA5, 8); w.Return(7); }), true},
        {"MATCHes of exactly 128 bits", program([](AsmapWriter& w) {
             for (int i{0}; i < 16; ++i) w.Match(0, 8);
             w.Return(7);
         }), true},
        {"MATCHes of 129 bits", program([](AsmapWriter& w) {
             for (int i{0}; i < 16; ++i) w.Match(0, 8);
             w.Match(0, 1);
             w.Return(7);
         }), false},
        // JUMP (8 bits for a short distance) over RETURN (17 bits): nested jumps.
        {"nested jumps", program([](AsmapWriter& w) { w.Jump(8 + 17 + 17); w.Jump(17); w.Return(1); w.Return(2); w.Return(3); }), true},
        {"inner jump to the outer target", program([](AsmapWriter& w) { w.Jump(8 + 17 + 17); w.Jump(34); w.Return(1); w.Return(2); w.Return(3); }), false},
        {"inner jump beyond the outer target", program([](AsmapWriter& w) { w.Jump(8 + 17 + 17); w.Jump(35); w.Return(1); w.Return(2); w.Return(3); w.Return(4); }), false},
        {"jump target off an instruction boundary", program([](AsmapWriter& w) { w.Jump(18); w.Return(1); w.Return(2); }), false},
        {"unreachable code after a RETURN", program([](AsmapWriter& w) { w.Jump(34); w.Return(1); w.Return(2); w.Return(3); }), false},
        {"jump past the end", program([](AsmapWriter& w) { w.Jump(30); w.Return(1); }), false},
        {"a path without RETURN", program([](AsmapWriter& w) { w.Jump(17); w.Return(1); }), false},
    };
    for (const Case& c : cases) {
        const std::vector<std::byte> map{c.build()};
        EXPECT_EQ(ValidateAsmap(map, 128), c.valid) << c.name;
        if (c.valid) AsmapLookup(map, std::array<std::byte, 16>{});
    }

    // Input bits are counted per path: the jump uses one, and each branch goes on with what is left.
    AsmapWriter taken;
    for (int i{0}; i < 16; ++i) taken.Match(0, 8);
    taken.Return(1);
    AsmapWriter w;
    w.Jump(static_cast<uint32_t>(taken.BitCount()));
    w.Append(taken);
    w.Return(2);
    const std::vector<std::byte> map{w.Finish()};
    EXPECT_FALSE(ValidateAsmap(map, 128));
    EXPECT_TRUE(ValidateAsmap(map, 129));
}

TEST(AsmapValidateTest, LoadingFiles)
{
    test::TempDir dir;
    test::LogCapture log;
    EXPECT_TRUE(DecodeAsmap(dir.path() / "missing").empty());
    EXPECT_EQ(log.LinesWith("Failed to open asmap file from disk").size(), 1u);

    const std::vector<std::byte> valid{test::EncodeAsmap(std::vector<AsmapPrefix>{{test::MappedIPv4(1, 2, 3, 0), 96 + 24, 64500}})};
    test::WriteFile(dir.path() / "good", std::string(reinterpret_cast<const char*>(valid.data()), valid.size()));
    EXPECT_EQ(DecodeAsmap(dir.path() / "good"), valid);
    EXPECT_EQ(log.LinesWith(strprintf("Opened asmap file \"%s\" (%d bytes) from disk", (dir.path() / "good").string(), valid.size())).size(), 1u);

    test::WriteFile(dir.path() / "bad", std::string(4, '\0'));
    EXPECT_TRUE(DecodeAsmap(dir.path() / "bad").empty());
    EXPECT_EQ(log.LinesWith("Sanity check of asmap data failed").size(), 1u);
    EXPECT_EQ(log.LinesWith("Sanity check of asmap file \"" + (dir.path() / "bad").string() + "\" failed").size(), 1u);

    test::WriteFile(dir.path() / "empty", "");
    EXPECT_TRUE(DecodeAsmap(dir.path() / "empty").empty());
}

} // namespace
