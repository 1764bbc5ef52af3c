// Texts that RPC method descriptions share: the usage-example lines for the
// command-line client and for curl, the sample addresses they use, and the
// recurring phrases of descriptions.
//
// Thread-safety: pure functions; the constants never change.
#ifndef QUENTA_RPC_HELP_TEXTS_H
#define QUENTA_RPC_HELP_TEXTS_H

#include <json/univalue.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

/** The named arguments of one usage example, in the order written. */
using NamedArgList = std::vector<std::pair<std::string, UniValue>>;

/** Two fixed main-chain addresses (witness v0 key hash) for sample arguments. */
inline constexpr std::string_view EXAMPLE_ADDRESS[2]{"vnl1q7zkk4ypwkn0ekm3jmshkrwfzqqyx9fpuuggfxn",
                                                     "vnl1q9gxyfeljydfxn567rw8z3rr6q68nc6u9rp7255"};

/** Appended to phrases such as "The block time expressed in ". */
inline constexpr std::string_view UNIX_EPOCH_TIME{"UNIX epoch time"};

/** "> quenta-cli <method> <args>\n"; `args` is written as on a command line. */
std::string CliHelpExample(std::string_view method, std::string_view args);
/** "> quenta-cli -named <method> name=value ...\n", each value quoted for a shell where it needs it. */
std::string CliNamedHelpExample(std::string_view method, const NamedArgList& args);
/** A curl line posting the call with `args` as the elements of the positional parameter array. */
std::string JsonRpcHelpExample(std::string_view method, std::string_view args);
/** A curl line posting the call with the named arguments as the parameter object. */
std::string JsonRpcNamedHelpExample(std::string_view method, const NamedArgList& args);
/** "\nExamples:\n" and the text, or nothing for an empty text. */
std::string FormatExamplesBlock(std::string_view examples);

/** The names of all output-script types, joined with ", ". */
std::string ListOutputTypeNames();

#endif // QUENTA_RPC_HELP_TEXTS_H
