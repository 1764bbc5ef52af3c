// The node's own option steps on arbitrary command lines: parameter
// interaction never changes a value the user gave and never throws, and the
// host and port check either passes or reports exactly one error.
#include <common/args.h>
#include <init/node_options.h>
#include <init/parameter_interaction.h>
#include <node/ui_signals.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>
#include <util/string.h>
#include <util/strencodings.h>

#include <string>
#include <vector>

namespace {

/** Every option that parameter interaction reads or soft-sets. */
const char* const INTERACTION_OPTIONS[]{"-bind", "-whitebind", "-connect", "-maxconnections", "-proxy", "-listen", "-natpmp",
                                        "-discover", "-dnsseed", "-listenonion", "-i2pacceptincoming", "-externalip",
                                        "-blocksonly", "-whitelistrelay", "-maxmempool", "-whitelistforcerelay", "-onlynet"};

} // namespace

FUZZ_TARGET(node_options, .seeds = {std::string("-connect=1.2.3.4\0-bind=0.0.0.0:8333=onion\0-port=8333", 52),
                                    std::string("-proxy=127.0.0.1:9050=onion\0-nolisten\0-onlynet=onion", 52),
                                    std::string("-blocksonly\0-maxmempool=100\0-rpcport=+1\0-zmqpubrawtx=[::1]:0", 60)})
{
    ArgsManager args;
    RegisterNodeOptions(args, /*can_listen_ipc=*/false);
    const std::vector<std::string> words{SplitString(fuzz::AsText(buffer), '\0')};
    std::vector<const char*> argv{"quentad"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    std::string error;
    if (!args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) return;

    std::vector<common::SettingValue> given;
    for (const char* name : INTERACTION_OPTIONS) given.push_back(args.QuerySetting(name));
    InitParameterInteraction(args);
    for (size_t i{0}; i < given.size(); ++i) {
        if (!given[i].IsNull()) Assert(args.QuerySetting(INTERACTION_OPTIONS[i]).WriteText() == given[i].WriteText());
    }

    int errors{0};
    qtasignals::connection box{g_ui_signals.ThreadSafeMessageBox.connect([&](const bilingual_str&, uint32_t) { ++errors; })};
    const bool ok{ValidateHostPortOptions(args)};
    box.disconnect();
    Assert(errors == (ok ? 0 : 1));
    if (ok) {
        for (const char* name : {"-port", "-rpcport"}) {
            if (const auto value{args.GetOptionalString(name)}) Assert(ParseUInt16Text(*value).value_or(0) != 0);
        }
    }
}
