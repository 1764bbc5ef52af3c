// Arbitrary Authorization header values against one known credential: only
// the exact user and password pass, and a pass names the stored user.
#include <common/args.h>
#include <rpc/auth.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <string>

using namespace std::string_literals;

FUZZ_TARGET(rpc_authorization, .seeds = {"\1" "Basic YWxpY2U6c2VjcmV0"s, "\0alice:secret"s, "\0alice\0:secret"s, "\1" "Basic  Og== "s})
{
    // alice with the password "secret", salted with "salt".
    static const bool initialised{[] {
        g_option_registry.SetUnknownOptionFlags(ArgsManager::ANY_VALUE);
        const char* const argv[]{"fuzz", "-norpccookiefile",
                                 "-rpcauth=alice:salt$98e5340f0f4f96d2b80c2a90da0d03cf46c35e9492918cc7af73d9a39efa5981"};
        std::string error;
        if (!g_option_registry.ParseCommandLine(3, argv, error)) return false;
        ResetRPCAuthenticationForTesting();
        return InitRPCAuthentication();
    }()};
    Assert(initialised);

    fuzz::DataProvider provider{buffer};
    const bool raw_header{provider.ConsumeBool()};
    const std::string text{provider.ConsumeRemainingString()};
    std::string user;
    if (raw_header) {
        if (CheckRPCAuthorization(text, user)) Assert(user == "alice");
    } else {
        // A well-formed header: passes exactly for the stored credential.
        const bool ok{CheckRPCAuthorization("Basic " + EncodeBase64(text), user)};
        Assert(ok == (text == "alice:secret"));
        const size_t colon{text.find(':')};
        if (colon != std::string::npos) Assert(user == text.substr(0, colon));
    }
}
