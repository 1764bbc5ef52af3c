#include <netbase.h>

#include <test/util/net.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using test::NumericAddr;

namespace {

/** A resolver that answers from a table and counts its calls; nothing reaches a name service. */
struct TableResolver {
    std::map<std::string, std::vector<CNetAddr>> table;
    std::vector<std::pair<std::string, bool>> calls;

    DNSLookupFn Fn()
    {
        return [this](const std::string& name, bool allow_lookup) {
            calls.emplace_back(name, allow_lookup);
            const auto it{table.find(name)};
            return it == table.end() ? std::vector<CNetAddr>{} : it->second;
        };
    }
};

/** Makes CJDNS reachable or not for one test. */
class CjdnsReachable
{
public:
    explicit CjdnsReachable(bool reachable) : m_was{g_reachable_networks.Contains(NET_CJDNS)}
    {
        reachable ? g_reachable_networks.Add(NET_CJDNS) : g_reachable_networks.Remove(NET_CJDNS);
    }
    ~CjdnsReachable() { m_was ? g_reachable_networks.Add(NET_CJDNS) : g_reachable_networks.Remove(NET_CJDNS); }

private:
    const bool m_was;
};

const std::string ONION{"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"};

} // namespace

TEST(LookupTest, SystemResolverNumericOnly)
{
    // Numeric-only requests never ask a name service.
    EXPECT_EQ(GetAddrInfoResolve("1.2.3.4", false), std::vector<CNetAddr>{NumericAddr("1.2.3.4")});
    EXPECT_EQ(GetAddrInfoResolve("::1", false), std::vector<CNetAddr>{NumericAddr("::1")});
    EXPECT_TRUE(GetAddrInfoResolve("localhost", false).empty());
    EXPECT_TRUE(LookupHostAddresses("localhost", 0, false, GetAddrInfoResolve).empty());
    EXPECT_EQ(LookupHostAddress("[::1]", false, GetAddrInfoResolve), NumericAddr("::1"));
}

TEST(LookupTest, ResolveAddressesFiltersAndLimits)
{
    TableResolver resolver;
    CNetAddr internal;
    ASSERT_TRUE(internal.SetFromInternalName("seed"));
    resolver.table["seed.example"] = {internal, NumericAddr("1.1.1.1"), NumericAddr("2.2.2.2"), NumericAddr("3.3.3.3")};

    EXPECT_EQ(ResolveAddresses("seed.example", 2, true, resolver.Fn()),
              (std::vector<CNetAddr>{NumericAddr("1.1.1.1"), NumericAddr("2.2.2.2")}));
    EXPECT_EQ(ResolveAddresses("seed.example", 0, true, resolver.Fn()).size(), 3u);
    ASSERT_EQ(resolver.calls.size(), 2u);
    EXPECT_TRUE(resolver.calls[0].second);

    // Special names never reach the resolver, whatever allow_lookup and max_results say.
    CNetAddr onion;
    ASSERT_TRUE(onion.SetFromSpecialName(ONION));
    EXPECT_EQ(LookupHostAddresses(ONION, 0, false, resolver.Fn()), std::vector<CNetAddr>{onion});
    EXPECT_EQ(resolver.calls.size(), 2u);

    // Text with NUL reaches nothing.
    const std::string with_nul{"1.2.3.4\0x", 9};
    EXPECT_TRUE(ResolveAddresses(with_nul, 0, true, resolver.Fn()).empty());
    EXPECT_TRUE(LookupHostAddresses(with_nul, 0, true, resolver.Fn()).empty());
    EXPECT_TRUE(LookupServices(with_nul, 1, true, 0, resolver.Fn()).empty());
    EXPECT_FALSE(LookupService(with_nul, 1, true, resolver.Fn()).has_value());
    EXPECT_FALSE(LookupNumericService(with_nul, 1, resolver.Fn()).IsValid());
    EXPECT_FALSE(ParseSubNet(with_nul).IsValid());
    EXPECT_TRUE(LookupHostAddresses("", 0, true, resolver.Fn()).empty());
    EXPECT_EQ(resolver.calls.size(), 2u);
}

TEST(LookupTest, ServicesAndPorts)
{
    TableResolver resolver;
    resolver.table["2001:db8::1"] = {NumericAddr("2001:db8::1")};
    resolver.table["1.2.3.4"] = {NumericAddr("1.2.3.4")};
    resolver.table["node.example"] = {NumericAddr("5.6.7.8"), NumericAddr("9.9.9.9")};
    struct Case {
        std::string text;
        std::vector<std::string> endpoints;
    };
    const std::vector<Case> cases{
        {"[2001:db8::1]:8333", {"[2001:db8::1]:8333"}},
        {"2001:db8::1", {"[2001:db8::1]:1"}},
        {"[2001:db8::1]", {"[2001:db8::1]:1"}},
        {"1.2.3.4:notaport", {}},
        {"1.2.3.4:0", {"1.2.3.4:0"}},
        {"1.2.3.4:65536", {}},
        {"1.2.3.4", {"1.2.3.4:1"}},
        {"node.example:99", {"5.6.7.8:99", "9.9.9.9:99"}},
        {"", {}},
        {ONION + ":9050", {ONION + ":9050"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const CService& s : LookupServices(c.text, 1, true, 0, resolver.Fn())) got.push_back(s.ToAddrPortString());
        EXPECT_EQ(got, c.endpoints) << c.text;
    }
    EXPECT_EQ(LookupService("node.example", 7, true, resolver.Fn())->ToAddrPortString(), "5.6.7.8:7");
    EXPECT_EQ(LookupNumericService("1.2.3.4:5", 7, resolver.Fn()).ToAddrPortString(), "1.2.3.4:5");
    EXPECT_FALSE(LookupNumericService("nowhere.example", 7, resolver.Fn()).IsValid());
    EXPECT_FALSE(resolver.calls.back().second);
}

TEST(LookupTest, ParseSubNet)
{
    struct Case {
        std::string text;
        bool valid;
        std::string printed;
    };
    const CjdnsReachable cjdns{false};
    const std::vector<Case> cases{
        {"1.2.3.4/24", true, "1.2.3.0/24"},
        {"1.2.3.4/255.255.255.0", true, "1.2.3.0/24"},
        {"1.2.3.4", true, "1.2.3.4/32"},
        {"1.2.3.4/", false, "::/0"},
        {"1.2.3.4/33", false, "::/0"},
        {"1.2.3.4/+8", false, "::/0"},
        {"1.2.3.4/ 8", false, "::/0"},
        {"1.2.3.4/256", false, "::/0"},
        {"1.2.3.4/255.0.255.0", false, "::/0"},
        {"localhost/24", false, "::/0"},
        {"::1/128", true, "::1/128"},
        {"2001:db8::/ffff:ffff::", true, "2001:db8::/32"},
        {"fc00::1/64", true, "fc00::/64"},
        {"[::1]/64", true, "::/64"},
        {ONION, true, ONION},
        {"", false, "::/0"},
    };
    for (const auto& c : cases) {
        const CSubNet subnet{ParseSubNet(c.text)};
        EXPECT_EQ(subnet.IsValid(), c.valid) << c.text;
        EXPECT_EQ(subnet.ToString(), c.printed) << c.text;
    }
}

TEST(LookupTest, CjdnsWhenReachable)
{
    {
        const CjdnsReachable cjdns{true};
        const CSubNet single{ParseSubNet("fc00::1")};
        EXPECT_TRUE(single.IsValid());
        EXPECT_TRUE(single.Match(test::CjdnsAddr("fc00::1")));
        EXPECT_FALSE(single.Match(NumericAddr("fc00::1")));
        EXPECT_FALSE(ParseSubNet("fc00::1/64").IsValid());
        EXPECT_TRUE(MaybeConvertIPv6ToCJDNS(CService{NumericAddr("fc00::1"), 5}).IsCJDNS());
        EXPECT_EQ(MaybeConvertIPv6ToCJDNS(CService{NumericAddr("fc00::1"), 5}).GetPort(), 5);
        EXPECT_FALSE(MaybeConvertIPv6ToCJDNS(CService{NumericAddr("fd00::1"), 5}).IsCJDNS());
        EXPECT_FALSE(MaybeConvertIPv6ToCJDNS(CService{NumericAddr("1.2.3.4"), 5}).IsCJDNS());
    }
    const CjdnsReachable cjdns{false};
    EXPECT_TRUE(ParseSubNet("fc00::1/64").IsValid());
    EXPECT_TRUE(MaybeConvertIPv6ToCJDNS(CService{NumericAddr("fc00::1"), 5}).IsIPv6());
}
