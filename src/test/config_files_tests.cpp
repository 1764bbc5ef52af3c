#include <common/args.h>

#include <chainparamsbase.h>
#include <test/util/args_test_access.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>
#include <test/util/working_dir.h>
#include <util/fs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test::WriteFile;
using testing::ElementsAre;
using testing::HasSubstr;

/** A data directory in a temporary directory and a registry with the options the files use. */
class ConfigFilesTest : public testing::Test
{
protected:
    ConfigFilesTest()
    {
        fs::create_directories(datadir);
        RegisterChainSelectionOptions(args);
        args.AddArg("-addnode=<ip>", "", ArgsManager::ANY_VALUE, OptionsCategory::ConnectionOptions);
        args.AddArg("-conf=<file>", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        args.AddArg("-includeconf=<file>", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
    }

    void Parse(std::vector<std::string> words)
    {
        words.insert(words.begin(), "-datadir=" + PathToString(datadir));
        std::vector<const char*> argv{"quentad"};
        for (const auto& word : words) argv.push_back(word.c_str());
        std::string error;
        ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    }

    /** Reads the files; the error text, or "" on success. */
    std::string ReadFiles()
    {
        std::string error;
        const bool ok{args.ReadConfigFiles(error, /*tolerate_unknown=*/false)};
        EXPECT_EQ(ok, error.empty()) << error;
        return error;
    }

    std::vector<std::string> Addnodes() { return args.GetOptionValues("-addnode"); }

    test::TempDir temp;
    const fs::path datadir{temp.path() / "data"};
    ArgsManager args;
};

TEST_F(ConfigFilesTest, NoFileInTheDataDirectory)
{
    Parse({});
    EXPECT_EQ(ReadFiles(), "");
    EXPECT_EQ(args.GetConfigFilePath(), datadir / "quenta.conf");
    EXPECT_TRUE(ArgsManagerTestAccess::Sources(args).config_sections.empty());
}

TEST_F(ConfigFilesTest, DefaultFileIsRead)
{
    WriteFile(datadir / "quenta.conf", "addnode=a\n[foo]\n");
    Parse({});
    EXPECT_EQ(ReadFiles(), "");
    EXPECT_EQ(Addnodes(), std::vector<std::string>{"a"});
    ASSERT_EQ(args.ListUnknownSections().size(), 1u);
    EXPECT_EQ(args.ListUnknownSections()[0].m_source_name, PathToString(datadir / "quenta.conf"));
    EXPECT_EQ(args.ListUnknownSections()[0].m_line_number, 2);
}

TEST_F(ConfigFilesTest, ExplicitConfFile)
{
    WriteFile(temp.path() / "other.conf", "addnode=o");
    fs::create_directories(datadir / "sub");
    WriteFile(datadir / "sub" / "rel.conf", "addnode=r");

    const std::vector<std::pair<std::string, std::string>> cases{
        {"-conf=" + PathToString(temp.path() / "other.conf"), ""},
        // A relative name is taken inside the data directory, normalised.
        {"-conf=sub/./rel.conf", ""},
        {"-conf=missing.conf", "specified config file \"" + PathToString(datadir / "missing.conf") + "\" could not be opened."},
        {"-conf=sub/", "Config file \"" + PathToString(datadir / "sub") + "\" is a directory."},
    };
    for (const auto& [option, expected] : cases) {
        Parse({option});
        EXPECT_EQ(ReadFiles(), expected) << option;
    }
    Parse({"-conf=sub/rel.conf"});
    EXPECT_EQ(ReadFiles(), "");
    EXPECT_EQ(args.GetConfigFilePath(), datadir / "sub" / "rel.conf");
    EXPECT_EQ(Addnodes(), std::vector<std::string>{"r"});
}

TEST_F(ConfigFilesTest, NoconfReadsNothingButStillChecksTheDataDirectory)
{
    WriteFile(datadir / "quenta.conf", "addnode=a");
    Parse({"-noconf"});
    EXPECT_EQ(ReadFiles(), "");
    EXPECT_EQ(args.GetConfigFilePath(), fs::path{});
    EXPECT_TRUE(Addnodes().empty());

    const std::string missing{PathToString(temp.path() / "missing")};
    for (const std::string conf : {"-noconf", "-conf=quenta.conf"}) {
        std::vector<const char*> argv{"quentad", "", conf.c_str()};
        const std::string datadir_arg{"-datadir=" + missing};
        argv[1] = datadir_arg.c_str();
        std::string error;
        ASSERT_TRUE(args.ParseCommandLine(3, argv.data(), error));
        EXPECT_EQ(ReadFiles(), "specified data directory \"" + missing + "\" does not exist.") << conf;
    }
}

TEST_F(ConfigFilesTest, SecondReadReplacesTheFirst)
{
    WriteFile(datadir / "quenta.conf", "addnode=a\n[foo]");
    Parse({});
    EXPECT_EQ(ReadFiles(), "");
    EXPECT_EQ(ReadFiles(), "");
    EXPECT_EQ(Addnodes(), std::vector<std::string>{"a"});
    EXPECT_EQ(args.ListUnknownSections().size(), 1u);
}

TEST_F(ConfigFilesTest, NetworkSectionIncludesComeFirst)
{
    WriteFile(datadir / "quenta.conf", "addnode=main\nincludeconf=a\n[regtest]\nincludeconf=b\n[test]\nincludeconf=t\n");
    WriteFile(datadir / "a", "addnode=a");
    WriteFile(datadir / "b", "addnode=b\n[regtest]\naddnode=rb");
    Parse({"-regtest"});
    const test::LogCapture capture;
    EXPECT_EQ(ReadFiles(), "");
    EXPECT_THAT(capture.Lines(), ElementsAre("Included configuration file b\n", "Included configuration file a\n"));
    args.SetSelectedNetwork("regtest");
    EXPECT_EQ(Addnodes(), (std::vector<std::string>{"rb", "main", "b", "a"}));
    // Records name the file as the main file wrote it.
    const auto& records{ArgsManagerTestAccess::SectionRecords(args)};
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].m_source_name, "b");
    EXPECT_EQ(records[2].m_line_number, 2);
}

TEST_F(ConfigFilesTest, NestedIncludesAreOnlyWarnedAbout)
{
    WriteFile(datadir / "quenta.conf", "includeconf=a");
    WriteFile(datadir / "a", "addnode=a\nincludeconf=c\n[main]\nincludeconf=d");
    WriteFile(datadir / "c", "addnode=c");
    WriteFile(datadir / "d", "addnode=d");
    Parse({});
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadFiles(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: -includeconf cannot be used from included files; ignoring -includeconf=d\n"
              "warning: -includeconf cannot be used from included files; ignoring -includeconf=c\n");
    EXPECT_EQ(Addnodes(), std::vector<std::string>{"a"});
}

TEST_F(ConfigFilesTest, IncludedFileThatSelectsTheNetwork)
{
    WriteFile(datadir / "quenta.conf", "includeconf=a\n[regtest]\nincludeconf=r1\nincludeconf=r2\n[test]\nincludeconf=t");
    WriteFile(datadir / "a", "regtest=1");
    WriteFile(datadir / "r1", "addnode=r1");
    Parse({});
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadFiles(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: -includeconf cannot be used from included files; ignoring -includeconf=r1\n"
              "warning: -includeconf cannot be used from included files; ignoring -includeconf=r2\n");
    EXPECT_EQ(args.GetChainName(), "regtest");
    EXPECT_TRUE(Addnodes().empty());
}

TEST_F(ConfigFilesTest, NegatedIncludeconfOnTheCommandLineSwitchesIncludesOff)
{
    WriteFile(datadir / "quenta.conf", "includeconf=a");
    WriteFile(datadir / "a", "addnode=a\nincludeconf=c");
    Parse({"-noincludeconf"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadFiles(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(Addnodes().empty());
}

TEST_F(ConfigFilesTest, NegatedIncludeconfInTheFileDropsEarlierIncludes)
{
    WriteFile(datadir / "quenta.conf", "includeconf=x\nnoincludeconf=1\nincludeconf=y");
    WriteFile(datadir / "x", "addnode=x");
    WriteFile(datadir / "y", "addnode=y");
    Parse({});
    EXPECT_EQ(ReadFiles(), "");
    EXPECT_EQ(Addnodes(), std::vector<std::string>{"y"});
}

TEST_F(ConfigFilesTest, IncludeconfThatIsNotANameThrows)
{
    // A negation given the value 0 is a true flag, not a file name.
    WriteFile(datadir / "quenta.conf", "noincludeconf=0");
    Parse({});
    std::string error;
    EXPECT_THROW((void)args.ReadConfigFiles(error, false), UniValue::type_error);
}

TEST_F(ConfigFilesTest, RelativeIncludeResolvesInTheBaseDataDirectory)
{
    fs::create_directories(datadir / "regtest");
    fs::create_directories(datadir / "sub");
    WriteFile(datadir / "quenta.conf", "includeconf=inc.conf\nincludeconf=sub/../inc2.conf");
    WriteFile(datadir / "inc.conf", "addnode=base");
    WriteFile(datadir / "regtest" / "inc.conf", "addnode=network");
    WriteFile(datadir / "inc2.conf", "addnode=base2");
    WriteFile(temp.path() / "inc.conf", "addnode=cwd");
    const test::ScopedWorkingDirectory cwd{temp.path()};
    Parse({"-regtest"});
    EXPECT_EQ(ReadFiles(), "");
    EXPECT_EQ(Addnodes(), (std::vector<std::string>{"base", "base2"}));
}

TEST_F(ConfigFilesTest, IncludeFailures)
{
    fs::create_directories(datadir / "dir");
    WriteFile(datadir / "good", "addnode=good");
    WriteFile(datadir / "bad", "addnode=bad1\nunknown=1\naddnode=bad2");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"missing", "Failed to include configuration file missing"},
        {"dir", "Included config file \"" + PathToString(datadir / "dir") + "\" is a directory."},
        {"bad", "Invalid configuration value unknown"},
    };
    for (const auto& [name, expected] : cases) {
        WriteFile(datadir / "quenta.conf", "addnode=main\nincludeconf=good\nincludeconf=" + name + "\nincludeconf=good");
        Parse({});
        EXPECT_EQ(ReadFiles(), expected) << name;
        // The main file and the includes before the failure stay read.
        std::vector<std::string> expected_nodes{"main", "good"};
        if (name == "bad") expected_nodes.emplace_back("bad1");
        EXPECT_EQ(Addnodes(), expected_nodes) << name;
    }
}

TEST_F(ConfigFilesTest, DatadirSetByTheFile)
{
    const fs::path other{temp.path() / "other"};
    fs::create_directories(other);
    WriteFile(datadir / "quenta.conf", "datadir=" + PathToString(other));
    std::vector<const char*> argv{"quentad"};
    std::string error;
    ASSERT_TRUE(args.ParseCommandLine(1, argv.data(), error));
    // Without -datadir on the command line the default directory would be read; point HOME at the data.
    ASSERT_EQ(setenv("HOME", PathToString(temp.path()).c_str(), 1), 0);
    fs::rename(datadir, temp.path() / ".quenta");
    EXPECT_EQ(args.GetBaseDataDir(), temp.path() / ".quenta");
    EXPECT_EQ(ReadFiles(), "");
    // The caches were cleared: the next query sees the file's datadir.
    EXPECT_EQ(args.GetBaseDataDir(), other);

    WriteFile(temp.path() / ".quenta" / "quenta.conf", "datadir=" + PathToString(temp.path() / "missing"));
    args.ClearCachedPaths();
    EXPECT_EQ(ReadFiles(), "specified data directory \"" + PathToString(temp.path() / "missing") + "\" does not exist.");
}

TEST_F(ConfigFilesTest, RelativeIncludeAfterTheMainFileMovedTheDataDirectoryToNowhere)
{
    const fs::path missing{temp.path() / "missing"};
    const fs::path conf{temp.path() / "main.conf"};
    WriteFile(conf, "datadir=" + PathToString(missing) + "\nincludeconf=inc.conf");
    const std::string conf_arg{"-conf=" + PathToString(conf)};
    std::vector<const char*> argv{"quentad", conf_arg.c_str()};
    std::string error;
    ASSERT_TRUE(args.ParseCommandLine(2, argv.data(), error));
    // Nothing asked for the data directory before, so the include would resolve against the file's datadir.
    EXPECT_EQ(ReadFiles(), "specified data directory \"" + PathToString(missing) + "\" does not exist.");
}

TEST_F(ConfigFilesTest, AbsPathForOption)
{
    Parse({});
    SelectBaseChainParams(ChainType::CHAIN_REGTEST);
    args.SetSelectedNetwork("regtest");
    EXPECT_EQ(AbsPathForOption(args, "/abs/file", true), fs::path{"/abs/file"});
    EXPECT_EQ(AbsPathForOption(args, "", true), fs::path{});
    EXPECT_EQ(AbsPathForOption(args, "rel/file", false), datadir / "rel/file");
    EXPECT_EQ(AbsPathForOption(args, "rel/file", true), datadir / "regtest" / "rel/file");
}

} // namespace
