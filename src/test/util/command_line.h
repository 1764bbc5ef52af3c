// Feeding a registry a command line given as words, for tests of option
// parsing and of the steps that read the options.
//
// Thread-safety: as ArgsManager.
#ifndef QUENTA_TEST_UTIL_COMMAND_LINE_H
#define QUENTA_TEST_UTIL_COMMAND_LINE_H

#include <common/args.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test {

/** Parses the words as if they followed the program name; the parser's error, or "" when it accepted them. */
inline std::string ParseWords(ArgsManager& args, const std::vector<std::string>& words)
{
    std::vector<const char*> argv{"quentad"};
    for (const auto& word : words) argv.push_back(word.c_str());
    std::string error;
    const bool ok{args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)};
    EXPECT_EQ(ok, error.empty()) << error;
    return ok ? "" : error;
}

} // namespace test

#endif // QUENTA_TEST_UTIL_COMMAND_LINE_H
