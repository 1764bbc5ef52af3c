// Added-node texts as an operator or an RPC client might give them: adding,
// removing and listing never crash, a text is listed at most once, no two
// entries stand for the same numeric endpoint, and removal takes exactly the
// text given.
#include <addrman.h>
#include <chainparams.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/chaintype.h>
#include <util/check.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

CConnman& Connman()
{
    static const bool selected{(SelectChainParams(ChainType::CHAIN_REGTEST), true)};
    (void)selected;
    static NetGroupManager netgroup{{}, {}};
    static AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    static CConnman connman{1, 2, addrman, netgroup, CurrentChainParams()};
    return connman;
}

std::vector<std::string> Listed(const CConnman& connman)
{
    std::vector<std::string> texts;
    for (const AddedNodeReport& report : connman.ListAddedNodes(/*include_connected=*/true)) {
        Assert(!report.connected); // there are no peers
        texts.push_back(report.entry.destination);
    }
    return texts;
}

} // namespace

// Seeds: add 1.2.3.4, add 1.2.3.4:8000, remove 1.2.3.4; add [::1] twice, then a host name.
FUZZ_TARGET(added_node_texts, .seeds = {std::string{"\x01\x07\x31\x2e\x32\x2e\x33\x2e\x34\x00\x01\x0c\x31\x2e\x32\x2e\x33\x2e\x34\x3a\x38\x30\x30\x30\x01\x00\x07\x31\x2e\x32\x2e\x33\x2e\x34\x00", 35},
                                         std::string{"\x01\x05\x5b\x3a\x3a\x31\x5d\x00\x01\x05\x5b\x3a\x3a\x31\x5d\x00\x02\x0b\x68\x6f\x73\x74\x2e\x65\x78\x61\x6d\x70\x6c\x00", 30}})
{
    fuzz::DataProvider provider{buffer};
    CConnman& connman{Connman()};
    for (const std::string& text : Listed(connman)) Assert(connman.RemoveAddedNodeEntry(text));

    std::vector<std::string> texts;
    while (provider.RemainingBytes() > 0) {
        const bool add{provider.ConsumeIntegralInRange<int>(0, 3) != 0};
        std::string text{provider.ConsumeRandomLengthString(64)};
        if (!add && !texts.empty() && provider.ConsumeBool()) text = texts[provider.ConsumeIntegralInRange<size_t>(0, texts.size() - 1)];
        const bool listed{std::ranges::find(texts, text) != texts.end()};
        if (add) {
            const bool added{connman.AddAddedNode({text, provider.ConsumeBool()})};
            if (listed) Assert(!added);
            if (added) texts.push_back(text);
        } else {
            Assert(connman.RemoveAddedNodeEntry(text) == listed);
            if (listed) texts.erase(std::ranges::find(texts, text));
        }
        Assert(Listed(connman) == texts);
    }

    std::set<CService> endpoints;
    for (const std::string& text : texts) {
        const CService endpoint{LookupNumericService(text, connman.DefaultPortForText(text))};
        if (endpoint.IsValid()) Assert(endpoints.insert(endpoint).second);
    }
}
