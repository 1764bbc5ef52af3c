#include <base58.h>
#include <hash.h>
#include <test/util/hex.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using test::Hex;

Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The examples of the IETF Base58 encoding draft, plus leading-zero rows.
TEST(Base58Tests, PublishedExamplesBothWays)
{
    const std::vector<std::pair<Bytes, std::string>> rows{
        {BytesOf("Hello World!"), "2NEpo7TZRRrLZSi2U"},
        {BytesOf("The quick brown fox jumps over the lazy dog."),
         "USm3fpXnKG5EUBx2ndxBDMPVciP5hGey2Jh4NDv6gmeo1LkMeiKrLJUUBk6Z"},
        {Hex("0000287fb4cd"), "11233QC4"},
        {{}, ""},
        {Hex("00"), "1"},
        {Hex("000001"), "112"},
        {Hex("61"), "2g"},
        {Hex("626262"), "a3gV"},
        {Hex("00000000000000000000"), "1111111111"},
        {Hex("ffffffff"), "7YXq9G"},
    };
    for (const auto& [bytes, text] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(FormatBase58(bytes), text);
        Bytes decoded{0xAA};
        ASSERT_TRUE(ParseBase58(text, decoded, 256));
        EXPECT_EQ(decoded, bytes);
    }
}

struct ParseRow {
    const char* name;
    std::string text;
    int max_len;
    std::optional<std::string> hex; // nothing: refused
};

TEST(Base58Tests, ParseEdgeRows)
{
    const std::vector<ParseRow> rows{
        {"empty", "", 10, ""},
        {"whitespace only", " \t\n\v\f\r", 10, ""},
        {"surrounding whitespace", " 2g ", 10, "61"},
        {"interior whitespace", "2 g", 10, std::nullopt},
        {"text after trailing whitespace", "2g x", 10, std::nullopt},
        {"digit zero", "20", 10, std::nullopt},
        {"capital O", "2O", 10, std::nullopt},
        {"capital I", "2I", 10, std::nullopt},
        {"small l", "2l", 10, std::nullopt},
        {"non-ASCII byte", "2\xc3", 10, std::nullopt},
        {"leading ones count towards max_len", "111", 2, std::nullopt},
        {"leading ones at max_len", "11", 2, "0000"},
        {"one byte over max_len", "a3gV", 2, std::nullopt},
        {"exactly max_len", "a3gV", 3, "626262"},
        {"ones plus body over max_len", "1a3gV", 3, std::nullopt},
    };
    for (const ParseRow& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes before{0x01, 0x02};
        Bytes out{before};
        const bool ok{ParseBase58(row.text, out, row.max_len)};
        ASSERT_EQ(ok, row.hex.has_value());
        EXPECT_EQ(HexStr(out), ok ? *row.hex : HexStr(before)) << "a failure leaves the output unchanged";
    }
}

TEST(Base58Tests, NulByteRefusedByTheStringForms)
{
    Bytes out;
    EXPECT_FALSE(ParseBase58(std::string{"2g\0", 3}, out, 10));
    EXPECT_FALSE(ParseBase58(std::string{"\0" "2g", 3}, out, 10));
    // The character form stops at the terminator.
    EXPECT_TRUE(ParseBase58("2g", out, 10));
    const std::string checked{FormatBase58Check(Hex("00"))};
    EXPECT_FALSE(ParseBase58Check(checked + std::string(1, '\0'), out, 10));
}

TEST(Base58Tests, CheckRoundTripAndRefusals)
{
    const Bytes payload{Hex("17751e76e8199196d454941c45d1b3a323f1433bd6")};
    const std::string text{FormatBase58Check(payload)};
    Bytes out;
    ASSERT_TRUE(ParseBase58Check(text, out, 21));
    EXPECT_EQ(out, payload);

    // max_len counts payload bytes only.
    EXPECT_FALSE(ParseBase58Check(text, out, 20));
    EXPECT_TRUE(out.empty());

    // A wrong checksum empties the output.
    Bytes raw{payload};
    const uint256 check{Hash(payload)};
    raw.insert(raw.end(), check.begin(), check.begin() + 4);
    raw.back() ^= 1;
    out = {0x01};
    EXPECT_FALSE(ParseBase58Check(FormatBase58(raw), out, 21));
    EXPECT_TRUE(out.empty());

    // Fewer than four bytes cannot hold a checksum.
    out = {0x01};
    EXPECT_FALSE(ParseBase58Check(FormatBase58(Hex("000102")), out, 21));
    EXPECT_TRUE(out.empty());

    // The checksum of the empty payload alone decodes to an empty payload.
    out = {0x01};
    EXPECT_TRUE(ParseBase58Check(FormatBase58Check({}), out, 0));
    EXPECT_TRUE(out.empty());

    // A limit near the int maximum must not overflow into refusing everything.
    EXPECT_TRUE(ParseBase58Check(text, out, std::numeric_limits<int>::max()));
    EXPECT_EQ(out, payload);
}

} // namespace
