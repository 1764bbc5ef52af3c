// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <policy/fees/estimator_args.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>
#include <util/fs.h>

#include <string>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

class EstimatorArgsTest : public testing::Test
{
protected:
    test::TempDir dir;
    ArgsManager args;
    const fs::path net_dir{dir.path() / "regtest"};
    const fs::path legacy{net_dir / "fee_estimates.dat"};
    const fs::path target{net_dir / "fees" / "block_policy_estimates.dat"};

    EstimatorArgsTest()
    {
        SelectBaseChainParams(ChainType::CHAIN_REGTEST);
        args.ForceSetOption("-datadir", PathToString(dir.path()));
        args.SetSelectedNetwork(ChainTypeName(ChainType::CHAIN_REGTEST));
        fs::create_directories(net_dir);
    }
};

TEST_F(EstimatorArgsTest, PathsLieInTheFeesDirectoryOfTheNetwork)
{
    EXPECT_EQ(BlockPolicyEstimatesFilePath(args), target);
    EXPECT_EQ(MempoolPolicyEstimatorFilePath(args), net_dir / "fees" / "mempool_policy_estimator.dat");
}

TEST_F(EstimatorArgsTest, MigrationMovesOnlyWhenThereIsNoNewFile)
{
    struct Case {
        bool has_legacy;
        bool has_target;
        std::string log; // empty: nothing logged
    };
    const std::string moved{"Migrated fee estimates from " + PathToString(legacy) + " to " + PathToString(target) + ".\n"};
    const std::string removed{"Removed legacy fee estimates file " + PathToString(legacy) + ".\n"};
    for (const Case& c : {Case{true, false, moved}, Case{true, true, removed}, Case{false, true, ""}, Case{false, false, ""}}) {
        fs::remove_all(net_dir);
        fs::create_directories(net_dir);
        if (c.has_legacy) test::WriteFile(legacy, "legacy");
        if (c.has_target) {
            fs::create_directories(target.parent_path());
            test::WriteFile(target, "current");
        }
        test::LogCapture capture;
        MaybeMigrateLegacyFeeEstimates(args);
        EXPECT_FALSE(fs::exists(legacy));
        if (c.has_legacy || c.has_target) {
            EXPECT_EQ(test::ReadFile(target), c.has_target ? "current" : "legacy");
        } else {
            EXPECT_FALSE(fs::exists(target.parent_path()));
        }
        if (c.log.empty()) {
            EXPECT_THAT(capture.Lines(), IsEmpty());
        } else {
            EXPECT_THAT(capture.Lines(), ElementsAre(c.log));
        }
    }
}

TEST_F(EstimatorArgsTest, LegacyFileThatCannotBeRemovedIsAWarning)
{
    fs::create_directories(legacy / "inside");
    fs::create_directories(target.parent_path());
    test::WriteFile(target, "current");
    test::LogCapture capture;
    MaybeMigrateLegacyFeeEstimates(args);
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("[warning] Failed to remove legacy fee estimates file " +
                                                       PathToString(legacy) + ": ")));
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr(". Continuing anyway.\n")));
    EXPECT_EQ(test::ReadFile(target), "current");
}

TEST_F(EstimatorArgsTest, DirectoryThatCannotBeCreatedStopsTheMigration)
{
    test::WriteFile(legacy, "legacy");
    test::WriteFile(net_dir / "fees", "a file in the way");
    test::LogCapture capture;
    MaybeMigrateLegacyFeeEstimates(args);
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("[warning] Failed to create block policy fee estimates directory " +
                                                       PathToString(net_dir / "fees") + ": ")));
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr(". Continuing without migration.\n")));
    EXPECT_EQ(test::ReadFile(legacy), "legacy");
}

TEST_F(EstimatorArgsTest, FailedMoveKeepsTheLegacyFile)
{
    // A directory cannot replace a non-directory: here a link to nowhere, which does not count as an existing file.
    fs::create_directories(legacy / "inside");
    fs::create_directories(target.parent_path());
    fs::create_symlink(dir.path() / "nowhere", target);
    test::LogCapture capture;
    MaybeMigrateLegacyFeeEstimates(args);
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("[warning] Failed to migrate fee estimates from " + PathToString(legacy) +
                                                       " to " + PathToString(target) + ": ")));
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr(". Continuing with fresh estimates.\n")));
    EXPECT_TRUE(fs::is_directory(legacy / "inside"));
}

} // namespace
