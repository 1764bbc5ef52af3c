#include <rpc/help_texts.h>

#include <chainparamsbase.h>
#include <script/solver.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/string.h>

namespace {

/** A value as a shell word: single-quoted when it holds a blank or a quote. */
std::string ShellWord(const UniValue& value)
{
    std::string text{value.IsStr() ? value.GetText() : value.WriteText()};
    if (text.find_first_of(" \"'") == std::string::npos) return text;
    // A quote inside ends the quoting, stands escaped and reopens it, so the shell passes the value on unchanged.
    ReplaceAllText(text, "'", "'\\''");
    return "'" + text + "'";
}

std::string CurlLine(std::string_view method, std::string_view params)
{
    // The main chain's default port, so the line works against a node started without options.
    return strprintf("> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", "
                     "\"method\": \"%s\", \"params\": %s}' -H 'content-type: application/json' http://127.0.0.1:%d/\n",
                     method, params, CreateBaseChainParams(ChainType::CHAIN_MAIN)->rpc_port);
}

} // namespace

std::string CliHelpExample(std::string_view method, std::string_view args)
{
    return strprintf("> quenta-cli %s %s\n", method, args);
}

std::string CliNamedHelpExample(std::string_view method, const NamedArgList& args)
{
    std::string out{strprintf("> quenta-cli -named %s", method)};
    for (const auto& [name, value] : args) out += " " + name + "=" + ShellWord(value);
    return out + "\n";
}

std::string JsonRpcHelpExample(std::string_view method, std::string_view args)
{
    return CurlLine(method, strprintf("[%s]", args));
}

std::string JsonRpcNamedHelpExample(std::string_view method, const NamedArgList& args)
{
    UniValue params{UniValue::VOBJ};
    for (const auto& [name, value] : args) params.SetKeyValue(name, value);
    return CurlLine(method, params.WriteText());
}

std::string FormatExamplesBlock(std::string_view examples)
{
    if (examples.empty()) return {};
    return strprintf("\nExamples:\n%s", examples);
}

std::string ListOutputTypeNames()
{
    std::vector<std::string> names;
    for (int type{0}; type <= static_cast<int>(OutputScriptType::WITNESS_UNKNOWN); ++type) {
        names.push_back(GetTxnOutputType(static_cast<OutputScriptType>(type)));
    }
    return JoinStrings(names, ", ");
}
