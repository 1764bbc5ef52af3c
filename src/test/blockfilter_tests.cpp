#include <blockfilter.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(BlockFilterTypeTest, Names)
{
    BlockFilterType type{BlockFilterType::Invalid};
    EXPECT_TRUE(BlockFilterTypeFromName("basic", type));
    EXPECT_EQ(type, BlockFilterType::Basic);
    // Names are exact: no other case, no blanks; a miss leaves the output alone.
    for (const char* name : {"Basic", "basic ", " basic", "", "1", "extended"}) {
        type = BlockFilterType::Invalid;
        EXPECT_FALSE(BlockFilterTypeFromName(name, type)) << name;
        EXPECT_EQ(type, BlockFilterType::Invalid) << name;
    }
    EXPECT_EQ(BlockFilterTypeToName(BlockFilterType::Basic), "basic");
    EXPECT_EQ(BlockFilterTypeToName(BlockFilterType::Invalid), "");
    EXPECT_EQ(KnownBlockFilterTypes(), std::set<BlockFilterType>{BlockFilterType::Basic});
    EXPECT_EQ(BlockFilterTypeList(), "basic");
}

} // namespace
