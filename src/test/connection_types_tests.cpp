// Names and predicates of every connection type, and the transport type names.
#include <node/connection_types.h>

#include <gtest/gtest.h>

namespace {

TEST(ConnectionTypesTest, NamesAndPredicates)
{
    struct Row {
        ConnectionType type;
        const char* name;
        bool inbound, full_or_block, full_or_manual, expects_services;
    };
    const Row rows[]{
        {ConnectionType::INBOUND, "inbound", true, false, false, false},
        {ConnectionType::OUTBOUND_FULL_RELAY, "outbound-full-relay", false, true, true, true},
        {ConnectionType::MANUAL, "manual", false, false, true, false},
        {ConnectionType::FEELER, "feeler", false, false, false, false},
        {ConnectionType::BLOCK_RELAY_ONLY, "block-relay-only", false, true, false, true},
        {ConnectionType::ADDR_FETCH, "addr-fetch", false, false, false, true},
        {ConnectionType::PRIVATE_BROADCAST, "private-broadcast", false, false, false, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ConnectionTypeName(row.type), row.name);
        EXPECT_EQ(IsInboundType(row.type), row.inbound) << row.name;
        EXPECT_EQ(IsFullOrBlockRelayOutbound(row.type), row.full_or_block) << row.name;
        EXPECT_EQ(IsFullOutboundOrManual(row.type), row.full_or_manual) << row.name;
        EXPECT_EQ(ExpectsServiceBits(row.type), row.expects_services) << row.name;
    }
    EXPECT_EQ(TransportTypeName(TransportType::DETECTING), "detecting");
    EXPECT_EQ(TransportTypeName(TransportType::V1), "v1");
    EXPECT_EQ(TransportTypeName(TransportType::V2), "v2");
}

} // namespace
