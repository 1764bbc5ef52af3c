#include <util/translation.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/** Installs a translator for one test and removes it again. */
class TranslationTest : public ::testing::Test
{
protected:
    void TearDown() override { g_translation_hook = nullptr; }
};

TEST_F(TranslationTest, UntranslatedAndTranslatedMessages)
{
    EXPECT_EQ(Untranslated("x"), (bilingual_str{"x", "x"}));
    EXPECT_EQ(UntranslatedMessage("y"), (bilingual_str{"y", "y"}));
    EXPECT_EQ(_("Done"), (bilingual_str{"Done", "Done"})); // no translator installed
    g_translation_hook = [](const char* text) { return std::string{"<"} + text + ">"; };
    EXPECT_EQ(_("Done"), (bilingual_str{"Done", "<Done>"}));
    EXPECT_EQ(TranslatedMessage("Done"), (bilingual_str{"Done", "<Done>"}));
    EXPECT_EQ(Untranslated("x"), (bilingual_str{"x", "x"}));
}

TEST_F(TranslationTest, ConcatenationJoinAndEmpty)
{
    bilingual_str msg{"a", "A"};
    msg += bilingual_str{"b", "B"};
    EXPECT_EQ(msg, (bilingual_str{"ab", "AB"}));
    EXPECT_EQ(msg + Untranslated("!"), (bilingual_str{"ab!", "AB!"}));
    EXPECT_EQ(Join({bilingual_str{"w1", "W1"}, bilingual_str{"w2", "W2"}}, Untranslated("\n")), (bilingual_str{"w1\nw2", "W1\nW2"}));
    EXPECT_EQ(Join({}, Untranslated(",")), bilingual_str{});
    EXPECT_TRUE((bilingual_str{"", "shown"}).empty());
    EXPECT_FALSE((bilingual_str{"x", ""}).empty());
    msg.clear();
    EXPECT_EQ(msg, bilingual_str{});
}

TEST_F(TranslationTest, FormatTranslated)
{
    EXPECT_EQ(tfm::FormatTranslated("-maxmempool must be at least %d MB", 5),
              (bilingual_str{"-maxmempool must be at least 5 MB", "-maxmempool must be at least 5 MB"}));
    g_translation_hook = [](const char* text) -> std::string {
        if (std::strcmp(text, "Loaded %d of %s") == 0) return "%2$s: %1$d geladen";
        if (std::strcmp(text, "Bad %s") == 0) return "Schlecht %s %s"; // a broken translation
        return text;
    };
    EXPECT_EQ(tfm::FormatTranslated("Loaded %d of %s", 3, "blocks"), (bilingual_str{"Loaded 3 of blocks", "blocks: 3 geladen"}));
    // A translation with the wrong conversions falls back to the English text instead of throwing.
    EXPECT_EQ(tfm::FormatTranslated("Bad %s", "input"), (bilingual_str{"Bad input", "Bad input"}));
}

} // namespace
