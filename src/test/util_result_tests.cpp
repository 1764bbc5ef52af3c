#include <util/expected.h>
#include <util/result.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace {

util::Result<int> Half(int n)
{
    if (n % 2 != 0) return util::Error{Untranslated("odd")};
    return n / 2;
}

util::Result<void> Check(bool ok)
{
    if (!ok) return util::Error{Untranslated("not ok")};
    return {};
}

TEST(UtilResultTests, ValueOrError)
{
    const auto good{Half(8)};
    ASSERT_TRUE(good);
    EXPECT_TRUE(good.has_value());
    EXPECT_EQ(good.value(), 4);
    EXPECT_EQ(*good, 4);
    EXPECT_EQ(util::ErrorString(good), bilingual_str{});

    const auto bad{Half(3)};
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error().original, "odd");
    EXPECT_EQ(util::ErrorString(bad), Untranslated("odd"));

    EXPECT_TRUE(Check(true));
    EXPECT_EQ(util::ErrorString(Check(false)).original, "not ok");

    util::Result<std::unique_ptr<std::string>> owned{std::make_unique<std::string>("moved")};
    EXPECT_EQ(owned->get()->size(), 5u);
    const std::unique_ptr<std::string> taken{std::move(owned).value()};
    EXPECT_EQ(*taken, "moved");

    // A message type as value stays distinct from the error.
    const util::Result<bilingual_str> text_value{Untranslated("value")};
    EXPECT_TRUE(text_value);
}

TEST(UtilResultDeathTest, ValueOfAnErrorAborts)
{
    const auto bad{Half(3)};
    EXPECT_DEATH((void)bad.value(), "Assertion `has_value\\(\\)' failed");
    EXPECT_DEATH((void)Half(4).error(), "Assertion `!has_value\\(\\)' failed");
}

enum class Failure { Inactive = 0, Interrupted = 1 };

TEST(UtilExpectedTests, ValueOrTypedError)
{
    const util::Expected<int, Failure> value{7};
    ASSERT_TRUE(value);
    EXPECT_EQ(value.value(), 7);
    EXPECT_EQ(*value, 7);

    const util::Expected<int, Failure> error{util::Unexpected{Failure::Interrupted}};
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(error.error(), Failure::Interrupted);
    try {
        (void)error.value();
        FAIL() << "no exception";
    } catch (const util::BadExpectedAccess& e) {
        EXPECT_STREQ(e.what(), "Bad util::Expected access");
    }

    util::Expected<std::string, std::string> text{std::string{"v"}};
    text->append("w");
    EXPECT_EQ(*text, "vw");
    const util::Expected<std::string, std::string> text_error{util::Unexpected{std::string{"e"}}};
    EXPECT_EQ(text_error.error(), "e");

    const util::Expected<void, Failure> done;
    EXPECT_TRUE(done);
    EXPECT_NO_THROW(done.value());
    const util::Expected<void, Failure> failed{util::Unexpected{Failure::Inactive}};
    EXPECT_THROW(failed.value(), util::BadExpectedAccess);
    EXPECT_EQ(failed.error(), Failure::Inactive);
}

TEST(UtilExpectedDeathTest, ErrorOfAValueAborts)
{
    const util::Expected<int, Failure> value{1};
    EXPECT_DEATH((void)value.error(), "Assertion `std::get_if<1>\\(&m_data\\)' failed");
    const util::Expected<void, Failure> done;
    EXPECT_DEATH((void)done.error(), "Assertion `std::get_if<1>\\(&m_data\\)' failed");
}

} // namespace
