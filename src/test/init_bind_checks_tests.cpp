#include <init/bind_checks.h>

#include <netbase.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<CService> Endpoints(const std::vector<std::string>& texts)
{
    std::vector<CService> out;
    for (const std::string& text : texts) {
        out.push_back(LookupNumericService(text, 8333));
        EXPECT_TRUE(out.back().IsValid()) << text;
    }
    return out;
}

TEST(BindChecksTest, DuplicateBindingTable)
{
    struct Case {
        std::vector<std::string> white, plain, onion;
        std::optional<std::string> duplicate;
    };
    const std::vector<Case> cases{
        {{}, {}, {}, std::nullopt},
        {{"127.0.0.1:1"}, {"127.0.0.1:2"}, {"127.0.0.1:3"}, std::nullopt},
        // The same address on another port, or another network's form of it, is distinct.
        {{}, {"127.0.0.1:1", "127.0.0.2:1", "[::1]:1"}, {}, std::nullopt},
        {{"127.0.0.1:8333"}, {"127.0.0.1:8333"}, {}, "127.0.0.1:8333"},
        {{}, {"[::1]:9", "[::1]:9"}, {}, "[::1]:9"},
        {{}, {"127.0.0.1:1"}, {"127.0.0.1:1"}, "127.0.0.1:1"},
        {{"127.0.0.1:5"}, {}, {"127.0.0.1:5"}, "127.0.0.1:5"},
        // The first endpoint met again is the one reported.
        {{"127.0.0.1:7", "127.0.0.1:6"}, {"127.0.0.1:6", "127.0.0.1:7"}, {}, "127.0.0.1:6"},
    };
    for (const Case& c : cases) {
        const auto white{Endpoints(c.white)};
        const auto plain{Endpoints(c.plain)};
        const auto onion{Endpoints(c.onion)};
        const std::optional<CService> found{FindDuplicateBinding(white, plain, onion)};
        ASSERT_EQ(found.has_value(), c.duplicate.has_value()) << testing::PrintToString(c.plain);
        if (found) {
            EXPECT_EQ(found->ToAddrPortString(), *c.duplicate);
        }
    }
}

TEST(BindChecksTest, BadPortWarningText)
{
    const bilingual_str text{BadPortWarningText("-bind", 22)};
    EXPECT_EQ(text.original, "-bind request to listen on port 22. This port is considered \"bad\" and thus it is unlikely that any "
                             "peer will connect to it. See doc/p2p-bad-ports.md for details and a full list.");
    EXPECT_EQ(text.translated, text.original);
    EXPECT_EQ(BadPortWarningText("-port", 65535).original.substr(0, 36), "-port request to listen on port 6553");
}

} // namespace
