// quentad: the headless node. Parses and checks the command line and the
// configuration, answers -help and -version, starts the node, waits for the
// shutdown signal, then interrupts and shuts the node down. The exit code is
// 0 after help or a clean run and 1 after a rejected command line or a failed
// start-up.
#include <clientversion.h>
#include <common/args.h>
#include <common/init.h>
#include <common/system.h>
#include <init.h>
#include <init/logging.h>
#include <init/node_options.h>
#include <init/parameter_interaction.h>
#include <init/parameter_validation.h>
#include <init/process_setup.h>
#include <init/start_guards.h>
#include <interfaces/init.h>
#include <kernel/context.h>
#include <key.h>
#include <node/context.h>
#include <node/ui_signals.h>
#include <node/warnings.h>
#include <noui.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/exception.h>
#include <util/string.h>
#include <util/threadnames.h>
#include <util/translation.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

namespace {

std::string VersionAndHelpText(const ArgsManager& args, interfaces::Init& init)
{
    std::string text{"Varnel Core daemon version " + FormatFullVersion()};
    if (const char* name{init.exeName()}) text += std::string{" "} + name;
    text += "\n";
    if (args.GetBoolOption("-version", false)) {
        text += FormatParagraph(BuildLicenseText());
    } else {
        text += "\n"
                "The Varnel Core daemon (quentad) is a headless program that connects to the Quenta network to "
                "validate and relay transactions and blocks, as well as relaying addresses.\n\n"
                "It provides the backbone of the Quenta network and its RPC, REST and ZMQ services can provide "
                "various transaction, block and address-related services.\n\n"
                "There is an optional wallet component which provides transaction services.\n\n"
                "It can be used in a headless environment or as part of a server setup.\n\n"
                "Usage: quentad [options]\n\n";
        text += args.BuildHelpText();
    }
    return text;
}

/** The node's start-up up to a running node; false after a reported failure. */
bool AppInit(node::NodeContext& node)
{
    ArgsManager& args{*Assert(node.args)};
    try {
        args.SoftSetBoolOption("-server", true);
        InitLogging(args);
        InitParameterInteraction(args);
        if (!SetupProcessBasics(args, node.exit_status)) return false;
        if (!AppInitParameterInteraction(args)) return false;
        node.warnings = std::make_unique<node::Warnings>();
        node.kernel = std::make_unique<kernel::Context>();
        node.ecc_context = std::make_unique<EccContextHolder>();
        if (!RunSanityChecks(*node.kernel, args)) return false;
        if (args.GetBoolOption("-daemon", false) || args.GetBoolOption("-daemonwait", false)) {
            return ReportInitError(Untranslated("-daemon is not supported on this operating system"));
        }
        if (!AcquireDirectoryLocks(args)) return false;
        CreateNodeInterfaces(node);
        return AppInitMain(node);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "AppInit()");
    } catch (...) {
        PrintExceptionContinue(nullptr, "AppInit()");
    }
    return false;
}

int RunDaemon(int argc, char* argv[])
{
    node::NodeContext node;
    int exit_status{0};
    const std::unique_ptr<interfaces::Init> init{interfaces::MakeNodeInit(node, argc, argv, exit_status)};
    ConfigureProcessEnvironment();
    noui_Connect();
    SetThreadName("init");

    ArgsManager& args{*Assert(node.args)};
    Assert(node.shutdown_signal);
    RegisterNodeOptions(args, init->canListenIpc());

    std::string error;
    if (!args.ParseCommandLine(argc, argv, error)) {
        ReportInitError(Untranslated(strprintf("Error parsing command line arguments: %s", error)));
        return 1;
    }
    if (const auto config_error{common::InitConfig(args)}) {
        ReportInitErrorDetails(config_error->message, config_error->details);
        return 1;
    }
    for (int i{1}; i < argc; ++i) {
        if (argv[i][0] != '-' && argv[i][0] != '/') {
            ReportInitError(Untranslated(strprintf(
                "Command line contains unexpected token '%s', see quentad -h for a list of options.", argv[i])));
            return 1;
        }
    }
    if (args.IsHelpRequested() || args.GetBoolOption("-version", false)) {
        const std::string text{VersionAndHelpText(args, *init)};
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }

    if (AppInit(node)) {
        static_cast<void>(node.shutdown_signal->wait());
    } else {
        node.exit_status = 1;
    }
    Interrupt(node);
    Shutdown(node);
    return node.exit_status;
}

} // namespace

int main(int argc, char* argv[])
{
    // Before any thread exists, so that every thread inherits the mask and only the watcher takes these signals.
    BlockShutdownSignals();
    try {
        return RunDaemon(argc, argv);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "main()");
    } catch (...) {
        PrintExceptionContinue(nullptr, "main()");
    }
    return 1;
}
