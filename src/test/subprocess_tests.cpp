#include <util/subprocess.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

using subprocess::Popen;

namespace {

/** Bytes of every value, newlines and NULs included, more than `size` long. */
std::string BinaryText(size_t size)
{
    std::string text;
    text.reserve(size);
    for (size_t i{0}; i < size; ++i) text.push_back(static_cast<char>((i * 7 + i / 251) & 0xff));
    return text;
}

TEST(SubprocessTests, LargeEchoOnBothStreamsDoesNotDeadlock)
{
    // tee writes each chunk to stdout and stderr before reading more input, so both
    // outputs must be drained while the input is still being written.
    const std::string input{BinaryText(3 * 512 * 1024 + 17)};
    Popen child{{"sh", "-c", "tee /dev/fd/2"}};
    const auto [out, err]{child.communicate(input)};
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(out.size(), input.size());
    EXPECT_TRUE(out == input);
    EXPECT_TRUE(err == input);
}

TEST(SubprocessTests, ChildThatIgnoresInputIsNotAnError)
{
    const std::string input{BinaryText(4 * 1024 * 1024)};
    {
        Popen child{{"true"}};
        const auto [out, err]{child.communicate(input)};
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
        EXPECT_EQ(child.wait(), 0);
    }
    {
        Popen child{{"head", "-c", "10"}};
        const auto [out, err]{child.communicate(input)};
        EXPECT_EQ(out, input.substr(0, 10));
        EXPECT_EQ(child.wait(), 0);
    }
}

TEST(SubprocessTests, ArgumentsArriveVerbatim)
{
    const std::vector<std::string> args{"a b", "q\"uote", "it's", "", "back\\slash\\", "\"", "$HOME", "*", "; echo x", "tab\there"};
    std::vector<std::string> argv{"printf", "[%s]\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    Popen child{argv};
    const auto [out, err]{child.communicate()};
    std::string expected;
    for (const auto& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(err, "");
    EXPECT_EQ(child.wait(), 0);
}

TEST(SubprocessTests, ExitCodes)
{
    const struct {
        std::string script;
        int code;
    } cases[]{
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + 15},
        {"echo out; echo err >&2; exit 2", 2},
    };
    for (const auto& c : cases) {
        Popen child{{"/bin/sh", "-c", c.script}};
        const auto [out, err]{child.communicate()};
        EXPECT_EQ(child.wait(), c.code) << c.script;
        EXPECT_EQ(child.wait(), c.code) << "a second wait gives the same code";
        if (c.code == 2) {
            EXPECT_EQ(out, "out\n");
            EXPECT_EQ(err, "err\n");
        }
    }
}

TEST(SubprocessTests, ProgramThatCannotStart)
{
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[]{
        {{"quenta-test-no-such-program"}, ENOENT},
        {{"/nonexistent/dir/program", "arg"}, ENOENT},
        {{}, EINVAL},
        {{"printf", std::string{"with\0nul", 8}}, EINVAL},
    };
    for (const auto& c : cases) {
        try {
            Popen child{c.args};
            ADD_FAILURE() << "started " << (c.args.empty() ? "" : c.args[0]);
        } catch (const subprocess::CalledProcessError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(std::string{e.what()}.rfind("execvp failed: ", 0), 0u) << e.what();
        }
    }
}

TEST(SubprocessTests, ConcurrentChildrenSeeOnlyTheirOwnPipes)
{
    // A child that inherited another child's stdin pipe would keep it open, and
    // that other cat would never see the end of its input.
    std::vector<std::string> outputs(6);
    std::vector<std::thread> threads;
    for (size_t i{0}; i < outputs.size(); ++i) {
        threads.emplace_back([&, i] {
            Popen child{{"cat"}};
            outputs[i] = child.communicate(std::string(100000 + i, static_cast<char>('a' + i))).first;
            EXPECT_EQ(child.wait(), 0);
        });
    }
    for (auto& t : threads) t.join();
    for (size_t i{0}; i < outputs.size(); ++i) {
        EXPECT_EQ(outputs[i], std::string(100000 + i, static_cast<char>('a' + i)));
    }
}

TEST(SubprocessTests, OSErrorText)
{
    const subprocess::OSError error{"pipe2", EMFILE};
    EXPECT_EQ(error.error_code(), EMFILE);
    const std::string text{error.what()};
    EXPECT_EQ(text.rfind("pipe2: ", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 5), " (" + std::to_string(EMFILE) + ")");
}

} // namespace
