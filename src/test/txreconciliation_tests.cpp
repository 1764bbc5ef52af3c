#include <node/txreconciliation.h>

#include <crypto/common.h>
#include <crypto/sha256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace {

using Result = ReconciliationRegisterResult;

/** The keys both sides must derive, computed here straight from SHA-256. */
std::pair<uint64_t, uint64_t> ExpectedKeys(uint64_t salt_a, uint64_t salt_b)
{
    constexpr std::string_view tag{"Tx Relay Salting"};
    unsigned char tag_hash[CSHA256::OUTPUT_SIZE];
    CSHA256{}.Write(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Finalize(tag_hash);
    std::array<unsigned char, 16> salts;
    WriteLE64(salts.data(), std::min(salt_a, salt_b));
    WriteLE64(salts.data() + 8, std::max(salt_a, salt_b));
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    CSHA256{}.Write(tag_hash, sizeof(tag_hash)).Write(tag_hash, sizeof(tag_hash)).Write(salts.data(), salts.size()).Finalize(digest);
    return {ReadLE64(digest), ReadLE64(digest + 8)};
}

} // namespace

TEST(TxReconciliationTest, RegistrationOutcomes)
{
    // Each row acts on peer 1 of a fresh tracker after the given preparation.
    enum class Before { Nothing, PreRegistered, Registered, Forgotten };
    struct Case {
        Before before;
        uint32_t peer_version;
        Result result;
        bool registered_after;
    };
    const Case cases[]{
        {Before::PreRegistered, 1, Result::Registered, true},
        // A higher version registers with the common version 1.
        {Before::PreRegistered, 5, Result::Registered, true},
        {Before::PreRegistered, 0, Result::Violation, false},
        {Before::Nothing, 1, Result::UnknownPeer, false},
        {Before::Registered, 1, Result::Duplicate, true},
        {Before::Registered, 0, Result::Duplicate, true},
        {Before::Forgotten, 1, Result::UnknownPeer, false},
    };
    for (size_t i{0}; i < std::size(cases); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(i);
        TxReconciliationTracker tracker{TXRECONCILIATION_VERSION};
        if (c.before != Before::Nothing) tracker.PreRegisterPeer(1);
        if (c.before == Before::Registered) {
            ASSERT_EQ(tracker.RegisterPeer(1, true, 1, 42), Result::Registered);
        }
        if (c.before == Before::Forgotten) tracker.ForgetPeer(1);
        EXPECT_EQ(tracker.RegisterPeer(1, true, c.peer_version, 7), c.result);
        EXPECT_EQ(tracker.IsRegistered(1), c.registered_after);
        EXPECT_FALSE(tracker.IsRegistered(2));
    }
}

TEST(TxReconciliationTest, ViolationLeavesThePeerPreRegistered)
{
    TxReconciliationTracker tracker{TXRECONCILIATION_VERSION};
    const uint64_t salt{tracker.PreRegisterPeer(3)};
    EXPECT_EQ(tracker.RegisterPeer(3, false, 0, 9), Result::Violation);
    EXPECT_FALSE(tracker.IsRegistered(3));
    // The salt is still there: a later valid announcement completes registration with it.
    ASSERT_EQ(tracker.RegisterPeer(3, false, 1, 9), Result::Registered);
    const auto state{tracker.GetRegisteredState(3)};
    ASSERT_TRUE(state);
    EXPECT_EQ(std::make_pair(state->m_key0, state->m_key1), ExpectedKeys(salt, 9));
    tracker.ForgetPeer(3);
    EXPECT_FALSE(tracker.IsRegistered(3));
    EXPECT_FALSE(tracker.GetRegisteredState(3));
}

TEST(TxReconciliationTest, BothSidesDeriveTheSameKeys)
{
    // Node A opened the connection to node B; each knows the other under its own id.
    TxReconciliationTracker a{TXRECONCILIATION_VERSION};
    TxReconciliationTracker b{TXRECONCILIATION_VERSION};
    const uint64_t salt_a{a.PreRegisterPeer(10)};
    const uint64_t salt_b{b.PreRegisterPeer(20)};
    ASSERT_EQ(a.RegisterPeer(10, /*is_peer_inbound=*/false, 1, salt_b), Result::Registered);
    ASSERT_EQ(b.RegisterPeer(20, /*is_peer_inbound=*/true, 1, salt_a), Result::Registered);
    const auto state_a{a.GetRegisteredState(10)};
    const auto state_b{b.GetRegisteredState(20)};
    ASSERT_TRUE(state_a && state_b);
    EXPECT_TRUE(state_a->m_outbound_side);
    EXPECT_FALSE(state_b->m_outbound_side);
    EXPECT_EQ(state_a->m_key0, state_b->m_key0);
    EXPECT_EQ(state_a->m_key1, state_b->m_key1);
    EXPECT_EQ(std::make_pair(state_a->m_key0, state_a->m_key1), ExpectedKeys(salt_a, salt_b));
}

TEST(TxReconciliationTest, SecondPreRegistrationKeepsTheFirstSalt)
{
    TxReconciliationTracker tracker{TXRECONCILIATION_VERSION};
    const uint64_t first{tracker.PreRegisterPeer(5)};
    const uint64_t second{tracker.PreRegisterPeer(5)};
    ASSERT_NE(first, second);
    ASSERT_EQ(tracker.RegisterPeer(5, true, 1, 77), Result::Registered);
    const auto state{tracker.GetRegisteredState(5)};
    ASSERT_TRUE(state);
    EXPECT_EQ(std::make_pair(state->m_key0, state->m_key1), ExpectedKeys(first, 77));
}
