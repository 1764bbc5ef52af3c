#include <script/sigcache.h>

#include <pubkey.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

uint256 Filled(unsigned char byte)
{
    uint256 v;
    std::fill(v.begin(), v.end(), byte);
    return v;
}

CPubKey Key()
{
    Bytes bytes(33, 0x11);
    bytes[0] = 0x02;
    return CPubKey{bytes};
}

TEST(SignatureCacheTest, SizingLine)
{
    test::LogCapture capture;
    const SignatureCache cache{32 << 20};
    EXPECT_EQ(cache.Slots(), 1048576U);
    const auto lines{capture.Lines()};
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Using 32 MiB out of 32 MiB requested for signature cache, able to store 1048576 elements") !=
               std::string::npos;
    }));

    capture.Clear();
    const SignatureCache tiny{0};
    EXPECT_EQ(tiny.Slots(), 2U);
    const auto tiny_lines{capture.Lines()};
    EXPECT_TRUE(std::any_of(tiny_lines.begin(), tiny_lines.end(), [](const std::string& line) {
        return line.find("Using 0 MiB out of 0 MiB requested for signature cache, able to store 2 elements") !=
               std::string::npos;
    }));
}

TEST(SignatureCacheTest, EntriesAreSaltedPerCacheAndScheme)
{
    const SignatureCache a{1 << 16};
    const SignatureCache b{1 << 16};
    const uint256 sighash{Filled(0x01)};
    const Bytes sig(64, 0x02);
    const CPubKey key{Key()};
    const XOnlyPubKey xonly{std::span{key.data() + 1, 32}};

    EXPECT_EQ(a.EntryForECDSA(sighash, sig, key), a.EntryForECDSA(sighash, sig, key));
    EXPECT_NE(a.EntryForECDSA(sighash, sig, key), b.EntryForECDSA(sighash, sig, key));
    EXPECT_NE(a.EntryForSchnorr(sighash, sig, xonly), b.EntryForSchnorr(sighash, sig, xonly));
    // The 33 key bytes under ECDSA against the 32 under Schnorr differ anyway; the scheme
    // byte also separates triples whose bytes coincide.
    EXPECT_NE(a.EntryForECDSA(sighash, sig, key), a.EntryForSchnorr(sighash, sig, xonly));
    EXPECT_NE(a.EntryForECDSA(sighash, sig, key), a.EntryForECDSA(Filled(0x03), sig, key));
}

TEST(SignatureCacheTest, AddContainsAndErase)
{
    SignatureCache cache{1 << 16};
    const uint256 entry{Filled(0x42)};
    EXPECT_FALSE(cache.Contains(entry, false));
    cache.Add(entry);
    EXPECT_TRUE(cache.Contains(entry, /*erase=*/true));
    EXPECT_TRUE(cache.Contains(entry, false));
}

// Lookups from many threads while one thread inserts; run under ThreadSanitizer
// this shows the shared and exclusive locking and the atomic flag bytes are sound.
TEST(SignatureCacheTest, ConcurrentLookupsWithOneWriter)
{
    SignatureCache cache{1 << 14}; // 512 slots: the writer keeps evicting
    constexpr int ENTRIES{4000};
    std::vector<uint256> entries(ENTRIES);
    for (int i{0}; i < ENTRIES; ++i) {
        CSHA256().Write(reinterpret_cast<const unsigned char*>(&i), sizeof(i)).Finalize(entries[i].data());
    }
    std::atomic<long> hits{0};
    std::vector<std::thread> readers;
    for (int t{0}; t < 16; ++t) {
        readers.emplace_back([&, t] {
            long local{0};
            // A bounded number of passes: a reader that never pauses could starve the writer.
            for (int round{0}; round < 40; ++round) {
                for (int i{t}; i < ENTRIES; i += 16) local += cache.Contains(entries[i], /*erase=*/(i % 3) == 0);
                std::this_thread::yield();
            }
            hits += local;
        });
    }
    for (const uint256& e : entries) cache.Add(e);
    for (auto& reader : readers) reader.join();
    // The newest entry is always found after the writer is done.
    EXPECT_TRUE(cache.Contains(entries.back(), false));
    EXPECT_GT(hits.load(), 0);
}

} // namespace
