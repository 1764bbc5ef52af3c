// Address texts on the main, test and regression-test networks: parsing never
// crashes, a failure always says why and leaves no destination, and a parsed
// address formats to a text that parses to the same destination. Classifying
// the input as an output script gives back that very script.
#include <addresstype.h>
#include <key_io.h>
#include <test/fuzz/fuzz.h>
#include <test/util/network_params.h>
#include <util/check.h>

#include <string>
#include <vector>

FUZZ_TARGET(address_parse, .seeds = {"vnl1qw508d6qejxtdg4y5r3zarvary0c5xw7kh2qzmk",
                                     "tvnl1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3qj6uz3n",
                                     "vnl1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqrm94sc",
                                     "VNL1SW50QXZJQ6D", "2NEpo7TZRRrLZSi2U", "rvnl1qqqqqq"})
{
    const std::string text{fuzz::AsText(buffer)};
    for (const CChainParams* params : {&test::MainParams(), &test::TestParams(), &test::RegTestParams()}) {
        std::string error{"stale"};
        std::vector<int> locations{-1};
        const CTxDestination dest{ParseAddressWithError(text, *params, error, &locations)};
        if (!IsValidDestination(dest)) {
            Assert(dest == CTxDestination{});
            Assert(!error.empty());
            for (const int position : locations) Assert(position == -1 || (position >= 0 && position <= static_cast<int>(text.size())));
            continue;
        }
        Assert(error.empty());
        Assert(locations == std::vector<int>{-1});
        const std::string formatted{FormatAddress(dest, *params)};
        Assert(!formatted.empty());
        Assert(ParseAddressWithError(formatted, *params, error) == dest);
        Assert(IsAddressStringValid(formatted, *params));
    }

    const std::vector<unsigned char> bytes(buffer.begin(), buffer.end());
    const CScript script(bytes.begin(), bytes.end());
    CTxDestination dest;
    const bool valid{DestinationFromScript(script, dest)};
    Assert(valid == IsValidDestination(dest));
    Assert(ScriptForDestination(dest) == script);
}
