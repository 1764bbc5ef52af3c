#include <netbase.h>

#include <test/util/check_failure.h>
#include <test/util/net.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using test::NumericAddr;

TEST(NetworkNamesTest, ParseAndDisplay)
{
    EXPECT_EQ(ParseNetworkName("IPv4"), NET_IPV4);
    EXPECT_EQ(ParseNetworkName("ipv6"), NET_IPV6);
    EXPECT_EQ(ParseNetworkName("ONION"), NET_ONION);
    EXPECT_EQ(ParseNetworkName("i2p"), NET_I2P);
    EXPECT_EQ(ParseNetworkName("CJDNS"), NET_CJDNS);
    for (const std::string unknown : {"tor", "", "internal", "not_publicly_routable", "ipv4 ", "ipv"}) {
        EXPECT_EQ(ParseNetworkName(unknown), NET_UNROUTABLE) << unknown;
    }
    const std::vector<std::string> names{"not_publicly_routable", "ipv4", "ipv6", "onion", "i2p", "cjdns", "internal"};
    for (int n{0}; n < NET_MAX; ++n) EXPECT_EQ(GetNetworkDisplayName(static_cast<Network>(n)), names[n]);
    EXPECT_TRUE(test::FailsAssertion("net < NET_MAX", [] { (void)GetNetworkDisplayName(NET_MAX); }));

    EXPECT_EQ(GetNetworkNameList(), (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns"}));
    EXPECT_EQ(GetNetworkNameList(true),
              (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns", "not_publicly_routable"}));
}

TEST(NetworkNamesTest, BadPorts)
{
    const std::set<uint16_t> bad{
        1, 7, 9, 11, 13, 15, 17, 19, 20, 21, 22, 23, 25, 37, 42, 43, 53, 69, 77, 79, 87, 95,
        101, 102, 103, 104, 109, 110, 111, 113, 115, 117, 119, 123, 135, 137, 139, 143, 161, 179,
        389, 427, 465, 512, 513, 514, 515, 526, 530, 531, 532, 540, 548, 554, 556, 563, 587, 601,
        636, 989, 990, 993, 995, 1719, 1720, 1723, 2049, 3306, 3389, 3659, 4045, 5060, 5061, 5432,
        5900, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080, 27017};
    ASSERT_EQ(bad.size(), 85u);
    for (uint32_t port{0}; port <= 0xFFFF; ++port) {
        EXPECT_EQ(IsBadPort(static_cast<uint16_t>(port)), bad.contains(static_cast<uint16_t>(port))) << port;
    }
}

TEST(NetworkNamesTest, NoLocalSocketPaths)
{
    EXPECT_FALSE(IsLocalSocketPath("unix:/tmp/socks"));
    EXPECT_FALSE(IsLocalSocketPath(""));
}

TEST(ReachableNetworksTest, StartsWithAllAndNarrows)
{
    ReachableNetworks reachable;
    for (int n{0}; n < NET_MAX; ++n) EXPECT_TRUE(reachable.Contains(static_cast<Network>(n)));
    EXPECT_EQ(reachable.All().size(), size_t{NET_MAX});
    EXPECT_TRUE(reachable.Contains(NumericAddr("127.0.0.1"))); // asks for NET_UNROUTABLE

    reachable.RemoveAll();
    reachable.Add(NET_IPV4);
    reachable.Add(NET_IPV4);
    EXPECT_TRUE(reachable.Contains(NumericAddr("8.8.8.8")));
    EXPECT_FALSE(reachable.Contains(NumericAddr("2a00::1")));
    EXPECT_FALSE(reachable.Contains(NumericAddr("10.0.0.1")));
    EXPECT_EQ(reachable.All(), (std::unordered_set<Network>{NET_IPV4}));
    reachable.Remove(NET_IPV4);
    reachable.Remove(NET_IPV6);
    EXPECT_TRUE(reachable.All().empty());
}

TEST(ReachableNetworksTest, DefaultsOfTheProcess)
{
    EXPECT_EQ(g_connect_timeout, 5000);
    EXPECT_TRUE(g_dns_allowed);
    EXPECT_TRUE(g_reachable_networks.Contains(NET_INTERNAL));
}
