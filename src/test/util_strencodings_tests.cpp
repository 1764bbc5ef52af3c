#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(UtilStrencodingsTests, Hex)
{
    EXPECT_EQ(HexStr(Bytes{}), "");
    EXPECT_EQ(HexStr(Bytes{0x00, 0x01, 0xab, 0xff}), "0001abff");
    const std::byte raw[]{std::byte{0xde}, std::byte{0xad}};
    EXPECT_EQ(HexStr(raw), "dead");

    EXPECT_EQ(HexStr(Bytes{0x00, 0xab, 0xff}), "00abff");

    EXPECT_TRUE(IsHexText("00aAfF"));
    EXPECT_FALSE(IsHexText(""));
    EXPECT_FALSE(IsHexText("abc"));
    EXPECT_FALSE(IsHexText("0g"));
    EXPECT_FALSE(IsHexText(" 00"));
}

TEST(UtilStrencodingsTests, HexStrRendersEveryByteValue)
{
    Bytes all(256);
    for (size_t i{0}; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    const std::string text{HexStr(all)};
    ASSERT_EQ(text.size(), 512u);
    EXPECT_EQ(text.substr(0, 32), "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(text.substr(2 * 0x7f, 6), "7f8081");
    EXPECT_EQ(text.substr(508), "feff");
    EXPECT_EQ(ParseHexBytes(text), all);
}

TEST(UtilStrencodingsTests, HexDigitOverEveryByteValue)
{
    for (int b{0}; b < 256; ++b) {
        const char c{static_cast<char>(b)};
        int expected{-1};
        if (b >= '0' && b <= '9') expected = b - '0';
        if (b >= 'a' && b <= 'f') expected = b - 'a' + 10;
        if (b >= 'A' && b <= 'F') expected = b - 'A' + 10;
        EXPECT_EQ(int{HexDigit(c)}, expected) << "byte " << b;
    }
    EXPECT_EQ(HexDigit('a'), HexDigit('A'));
    EXPECT_EQ(HexDigit('f'), 15);
    EXPECT_EQ(HexDigit('F'), 15);
}

TEST(UtilStrencodingsTests, ParseHexBytes)
{
    struct Case {
        std::string_view text;
        std::optional<Bytes> expected;
    };
    const std::vector<Case> cases{
        {"", Bytes{}},
        {"   ", Bytes{}},
        {"00ff", Bytes{0x00, 0xff}},
        {"AbCd", Bytes{0xab, 0xcd}},
        {" 12 \t34\n\v\f\r56 ", Bytes{0x12, 0x34, 0x56}}, // blanks between pairs and at both ends
        {"1 2", std::nullopt},                            // blank inside a pair
        {"123", std::nullopt},                            // odd digit count
        {"12 3", std::nullopt},
        {"0x12", std::nullopt},
        {"zz", std::nullopt},
        {std::string_view{"12\0" "34", 5}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseHexBytes(c.text), c.expected) << "'" << c.text << "'";
    }
}

TEST(UtilStrencodingsTests, Base64Rfc4648Vectors)
{
    const std::vector<std::pair<std::string_view, std::string_view>> vectors{
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(EncodeBase64(plain), encoded);
        EXPECT_EQ(EncodeBase64(ToBytes(plain)), encoded);
        EXPECT_EQ(DecodeBase64(encoded), ToBytes(plain)) << encoded;
    }
    const Bytes every_byte{[] { Bytes b; for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i)); return b; }()};
    EXPECT_EQ(DecodeBase64(EncodeBase64(every_byte)), every_byte);
    EXPECT_EQ(EncodeBase64(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(UtilStrencodingsTests, Base64RejectsMalformed)
{
    for (const std::string_view bad : {
             "Zg=",      // length not a multiple of 4
             "Zg",       // unpadded
             "Zh==",     // non-zero spare bits in the last data character
             "Zm9=",     // the same with one "="
             "Z===",     // three "="
             "Zg==Zg==", // "=" in the middle
             "Zm=v",
             "Zm9v\n",
             "Zm 9",
             "Zm9-",     // URL-safe alphabet is not Base64
         }) {
        EXPECT_EQ(DecodeBase64(bad), std::nullopt) << bad;
    }
}

TEST(UtilStrencodingsTests, Base32Rfc4648Vectors)
{
    const std::vector<std::pair<std::string_view, std::string_view>> vectors{
        {"", ""}, {"f", "MY======"}, {"fo", "MZXQ===="}, {"foo", "MZXW6==="},
        {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"},
    };
    for (const auto& [plain, encoded] : vectors) {
        const std::string lower{ToLowerCopy(encoded)};
        EXPECT_EQ(EncodeBase32(plain), lower);
        EXPECT_EQ(EncodeBase32(ToBytes(plain), /*pad=*/false), TrimString(lower, "="));
        EXPECT_EQ(DecodeBase32(encoded), ToBytes(plain)) << encoded;
        EXPECT_EQ(DecodeBase32(lower), ToBytes(plain)) << lower;
    }
}

TEST(UtilStrencodingsTests, Base32RejectsMalformed)
{
    for (const std::string_view bad : {
             "MY=====",   // length not a multiple of 8
             "MZ======",  // non-zero leftover bits
             "MZXR====",
             "M=======",  // one data character encodes no byte
             "MZX=====",  // three data characters leave a whole unused character
             "MZXW6Y==",  // six likewise
             "MY======MY======", // "=" in the middle
             "MZXW6YT1",  // "1" is not in the alphabet
             "mzxw6yt8",
             "MZXW 6YT",
         }) {
        EXPECT_EQ(DecodeBase32(bad), std::nullopt) << bad;
    }
}

TEST(UtilStrencodingsTests, ParseIntegralIsLenientAndSaturates)
{
    EXPECT_EQ(ParseIntegral<int32_t>(" \t\n 42 \v\f\r"), 42);
    EXPECT_EQ(ParseIntegral<int32_t>("+7"), 7);
    EXPECT_EQ(ParseIntegral<int32_t>("+-1"), 0);
    EXPECT_EQ(ParseIntegral<int32_t>("-+1"), 0);
    EXPECT_EQ(ParseIntegral<int32_t>("++1"), 0);
    EXPECT_EQ(ParseIntegral<int32_t>("-12abc"), -12);
    EXPECT_EQ(ParseIntegral<int32_t>("12 34"), 12);
    EXPECT_EQ(ParseIntegral<int32_t>(""), 0);
    EXPECT_EQ(ParseIntegral<int32_t>("   "), 0);
    EXPECT_EQ(ParseIntegral<int32_t>("abc"), 0);
    EXPECT_EQ(ParseIntegral<int32_t>("0x10"), 0);
    EXPECT_EQ(ParseIntegral<int32_t>("1e5"), 1);
    EXPECT_EQ(ParseIntegral<int32_t>("-0"), 0);
    EXPECT_EQ(ParseIntegral<uint32_t>("-5"), 0u);
    EXPECT_EQ(ParseIntegral<uint64_t>("+-5"), 0u);

    EXPECT_EQ(ParseIntegral<int8_t>("127"), 127);
    EXPECT_EQ(ParseIntegral<int8_t>("128"), 127);
    EXPECT_EQ(ParseIntegral<int8_t>("-128"), -128);
    EXPECT_EQ(ParseIntegral<int8_t>("-129"), -128);
    EXPECT_EQ(ParseIntegral<int8_t>("-99999999999999999999999"), -128);
    EXPECT_EQ(ParseIntegral<uint8_t>("256"), 255);
    EXPECT_EQ(ParseIntegral<int16_t>("-32769"), -32768);
    EXPECT_EQ(ParseIntegral<uint16_t>("65536"), 65535);
    EXPECT_EQ(ParseIntegral<int64_t>("9223372036854775807"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(ParseIntegral<int64_t>("9223372036854775808"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(ParseIntegral<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(ParseIntegral<int64_t>("-9223372036854775809"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(ParseIntegral<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(ParseIntegral<uint64_t>("18446744073709551616"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(ParseIntegral<uint64_t>("99999999999999999999999999"), std::numeric_limits<uint64_t>::max());
}

TEST(UtilStrencodingsTests, StrictIntegerText)
{
    for (const std::string_view bad : {"", "+1", " 1", "1 ", "-", "0x1", "1.0", "1e3", "--1", "1a"}) {
        EXPECT_EQ(ParseInt32Text(bad), std::nullopt) << bad;
        EXPECT_EQ(ParseUInt32Text(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(ParseInt32Text("007"), 7);
    EXPECT_EQ(ParseUInt32Text("007"), 7u);
    EXPECT_EQ(ParseInt32Text("-0"), 0);
    EXPECT_EQ(ParseUInt32Text("-1"), std::nullopt);
    EXPECT_EQ(ParseUInt32Text("-0"), std::nullopt);

    EXPECT_EQ(ParseInt32Text("2147483647"), 2147483647);
    EXPECT_EQ(ParseInt32Text("2147483648"), std::nullopt);
    EXPECT_EQ(ParseInt32Text("-2147483648"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(ParseInt32Text("-2147483649"), std::nullopt);
    EXPECT_EQ(ParseInt64Text("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(ParseInt64Text("9223372036854775808"), std::nullopt);
    EXPECT_EQ(ParseUInt8Text("255"), 255);
    EXPECT_EQ(ParseUInt8Text("256"), std::nullopt);
    EXPECT_EQ(ParseUInt16Text("65535"), 65535);
    EXPECT_EQ(ParseUInt16Text("65536"), std::nullopt);
    EXPECT_EQ(ParseUInt32Text("4294967295"), 4294967295u);
    EXPECT_EQ(ParseUInt32Text("4294967296"), std::nullopt);
    EXPECT_EQ(ParseUInt64Text("18446744073709551615"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(ParseUInt64Text("18446744073709551616"), std::nullopt);
}

TEST(UtilStrencodingsTests, ParseFixedPointText)
{
    struct Case {
        std::string_view text;
        int decimals;
        std::optional<int64_t> expected;
    };
    const std::vector<Case> cases{
        {"0", 8, 0},
        {"-0", 8, 0},
        {"1", 8, 100000000},
        {"0.00000001", 8, 1},
        {"-0.00000001", 8, -1},
        {"1.5", 3, 1500},
        {"12.3400", 2, 1234}, // trailing zeros below the last decimal are exact
        {"1e3", 0, 1000},
        {"1E+3", 0, 1000},
        {"1.5e-1", 2, 15},
        {"15e-2", 2, 15},
        {"123e-5", 5, 123},
        {"0e99999999999", 8, 0},
        {"0.000000001", 8, std::nullopt}, // finer than one unit
        {"1e-9", 8, std::nullopt},
        {"9999999999.99999999", 8, 999999999999999999},
        {"21000000000", 8, 2100000000000000000}, // the whole money range fits
        {"-10000000000", 8, -1000000000000000000},
        {"92233720368.54775807", 8, std::numeric_limits<int64_t>::max()},
        {"92233720368.54775808", 8, std::nullopt},
        {"-92233720368.54775808", 8, std::numeric_limits<int64_t>::min()},
        {"-92233720368.54775809", 8, std::nullopt},
        {"999999999999999999", 0, 999999999999999999},
        {"1000000000000000000", 0, 1000000000000000000},
        {"9223372036854775807", 0, std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", 0, std::nullopt},
        {"18446744073709551616", 0, std::nullopt},
        {"99999999999999999999", 0, std::nullopt},
        {"1e17", 0, 100000000000000000},
        {"1e18", 0, 1000000000000000000},
        {"1e19", 0, std::nullopt},
        {"1e99999999999", 0, std::nullopt},
        {"00", 0, std::nullopt}, // leading zero
        {"01", 0, std::nullopt},
        {"01.5", 1, std::nullopt},
        {"1.", 1, std::nullopt},
        {".5", 1, std::nullopt},
        {"+1", 0, std::nullopt},
        {"1e", 0, std::nullopt},
        {"1e+", 0, std::nullopt},
        {"", 0, std::nullopt},
        {"-", 0, std::nullopt},
        {" 1", 0, std::nullopt},
        {"1 ", 0, std::nullopt},
        {"1x", 0, std::nullopt},
        {"0x1", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        int64_t out{-42};
        const bool ok{ParseFixedPointText(c.text, c.decimals, out)};
        EXPECT_EQ(ok, c.expected.has_value()) << c.text;
        if (ok && c.expected) {
            EXPECT_EQ(out, *c.expected) << c.text;
        }
    }
}

TEST(UtilStrencodingsTests, ParseByteQuantity)
{
    struct Case {
        std::string_view text;
        std::optional<uint64_t> expected;
    };
    const std::vector<Case> cases{
        {"5", 5 * 1024 * 1024}, // the default multiplier below is one MiB
        {"0", 0},
        {"2k", 2000},
        {"2m", 2'000'000},
        {"2g", 2'000'000'000},
        {"2t", 2'000'000'000'000},
        {"2K", 2048},
        {"2M", 2ULL << 20},
        {"2G", 2ULL << 30},
        {"2T", 2ULL << 40},
        {"16777215T", 16777215ULL << 40},
        {"16777216T", std::nullopt}, // 2^64 overflows
        {"18446744073709551615", std::nullopt},
        {"", std::nullopt},
        {"k", std::nullopt},
        {"1kb", std::nullopt},
        {"1x", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1.5M", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseByteQuantity(c.text, 1024 * 1024), c.expected) << c.text;
    }
    EXPECT_EQ(ParseByteQuantity("18446744073709551615", 1), std::numeric_limits<uint64_t>::max());
}

TEST(UtilStrencodingsTests, SplitHostPort)
{
    struct Case {
        std::string_view in;
        bool valid;
        std::string host;
        uint16_t port; // starts as 7; 7 means unchanged
    };
    const std::vector<Case> cases{
        {"example.com", true, "example.com", 7},
        {"example.com:8333", true, "example.com", 8333},
        {"1.2.3.4:65535", true, "1.2.3.4", 65535},
        {"::1", true, "::1", 7}, // bare IPv6: all host
        {"2001:db8::1:8333", true, "2001:db8::1:8333", 7},
        {"[::1]", true, "::1", 7},
        {"[::1]:8333", true, "::1", 8333},
        {"host:0", false, "host", 0},
        {"host:65536", false, "host:65536", 7},
        {"host:x", false, "host:x", 7},
        {"host:", false, "host:", 7},
        {"host:+80", false, "host:+80", 7},
        {"[::1]:", false, "[::1]:", 7},
        {"a:b:c", true, "a:b:c", 7},
        {"", true, "", 7},
        {"[]", true, "", 7},
    };
    for (const auto& c : cases) {
        uint16_t port{7};
        std::string host{"unset"};
        EXPECT_EQ(SplitHostPort(c.in, port, host), c.valid) << c.in;
        EXPECT_EQ(host, c.host) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
    }
}

TEST(UtilStrencodingsTests, UrlDecodeAndPercentEncode)
{
    struct Case {
        std::string_view in;
        std::string expected;
    };
    const std::vector<Case> decode_cases{
        {"abc", "abc"},
        {"a%20b", "a b"},
        {"%2F%2f", "//"},
        {"%4", "%4"},       // one digit at the end
        {"%", "%"},
        {"a%", "a%"},
        {"%zz", "%zz"},
        {"%4g1", "%4g1"},
        {"%%41", "%A"},     // the first "%" has no digits after it
        {"%00", std::string{"\0", 1}},
        {"+", "+"},         // no form decoding
    };
    for (const auto& c : decode_cases) {
        EXPECT_EQ(UrlDecodeString(c.in), c.expected) << c.in;
    }
    EXPECT_EQ(PercentEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(PercentEncode("a b/c?d=e&f"), "a%20b%2Fc%3Fd%3De%26f");
    EXPECT_EQ(PercentEncode(std::string{"\0\xff%", 3}), "%00%FF%25");
    EXPECT_EQ(UrlDecodeString(PercentEncode("wallet name/with ~ odd%chars")), "wallet name/with ~ odd%chars");
}

TEST(UtilStrencodingsTests, SanitizeTextRuleSets)
{
    std::string every_byte;
    for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
    const std::string letters_digits{"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"};
    EXPECT_EQ(SanitizeText(every_byte), " ()" + std::string{",-./"} + letters_digits.substr(0, 10) + ":;?@" +
                                            letters_digits.substr(10, 26) + "_" + letters_digits.substr(36));
    EXPECT_EQ(SanitizeText(every_byte, SAFE_CHARS_FILENAME), "-." + letters_digits.substr(0, 10) +
                                                                letters_digits.substr(10, 26) + "_" + letters_digits.substr(36));
    EXPECT_EQ(SanitizeText("/Varnel:32.1.0(a; b)/", SAFE_CHARS_UA_COMMENT), "Varnel32.1.0a; b");
    EXPECT_EQ(SanitizeText("/rest/tx/ab?x=1&y='2'#[f]~%20@", SAFE_CHARS_URI), "/rest/tx/ab?x=1&y='2'#[f]~%20@");
    EXPECT_EQ(SanitizeText("a\"b`c\\d$e{f}", SAFE_CHARS_URI), "abcd$ef");
}

// The default and user-agent sets feed shell commands (the alert notification
// wraps the default-set text in apostrophes) and log lines. A single added
// quote, backslash, backtick, "$" or control character would let outside text
// escape the quoting.
TEST(UtilStrencodingsTests, ShellFacingSetsHoldNoQuotingCharacters)
{
    std::string every_byte;
    for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
    for (const int rule : {SAFE_CHARS_DEFAULT, SAFE_CHARS_UA_COMMENT}) {
        for (const char c : SanitizeText(every_byte, rule)) {
            const auto byte{static_cast<unsigned char>(c)};
            EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << "rule " << rule << " keeps byte " << int{byte};
            EXPECT_EQ(std::string_view{"'\"\\`$"}.find(c), std::string_view::npos) << "rule " << rule << " keeps " << c;
        }
    }
    EXPECT_EQ(SanitizeText(every_byte, SAFE_CHARS_UA_COMMENT).find('/'), std::string::npos);
}

} // namespace
