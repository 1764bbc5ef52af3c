#include <util/linereader.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

std::span<const std::byte> Bytes(std::string_view text) { return std::as_bytes(std::span{text.data(), text.size()}); }

template <typename F>
std::string ErrorOf(F f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

TEST(UtilLineReaderTests, LinesWithLfAndCrLf)
{
    const std::string_view data{"GET / HTTP/1.1\r\nHost: x\n\r\n\nlast"};
    LineReader reader{Bytes(data), 1024};
    EXPECT_EQ(reader.ReadLine(), "GET / HTTP/1.1");
    EXPECT_EQ(reader.ReadLine(), "Host: x");
    EXPECT_EQ(reader.ReadLine(), "");
    EXPECT_EQ(reader.ReadLine(), "");
    // No final line feed: nothing is returned and nothing consumed.
    const size_t consumed{reader.Consumed()};
    EXPECT_EQ(reader.ReadLine(), std::nullopt);
    EXPECT_EQ(reader.Consumed(), consumed);
    EXPECT_EQ(reader.Remaining(), 4u);
    EXPECT_EQ(reader.ReadLength(4), "last");
    EXPECT_EQ(reader.Remaining(), 0u);
    EXPECT_EQ(reader.ReadLine(), std::nullopt);
}

TEST(UtilLineReaderTests, OnlyOneCarriageReturnIsDropped)
{
    const std::string_view data{"a\r\r\n\rb\n"};
    LineReader reader{Bytes(data), 16};
    EXPECT_EQ(reader.ReadLine(), "a\r");
    EXPECT_EQ(reader.ReadLine(), "\rb");
}

TEST(UtilLineReaderTests, OverlongLineThrowsEvenWhenTheBufferContinues)
{
    const std::string_view data{"12345\nabcdef\nrest"};
    LineReader reader{Bytes(data), 5};
    EXPECT_EQ(reader.ReadLine(), "12345"); // exactly the maximum
    const size_t consumed{reader.Consumed()};
    EXPECT_EQ(ErrorOf([&] { reader.ReadLine(); }), "max_line_length exceeded by LineReader");
    EXPECT_EQ(reader.Consumed(), consumed); // cursor stays at the line start

    // Without any line feed the limit still applies once exceeded...
    const std::string_view endless{"abcdefgh"};
    LineReader no_newline{Bytes(endless), 7};
    EXPECT_EQ(ErrorOf([&] { no_newline.ReadLine(); }), "max_line_length exceeded by LineReader");
    // ...while a short unfinished line is simply not there yet.
    LineReader short_line{Bytes(endless), 8};
    EXPECT_EQ(short_line.ReadLine(), std::nullopt);
}

TEST(UtilLineReaderTests, ReadLength)
{
    const std::string_view data{"head\nbody"};
    LineReader reader{Bytes(data), 100};
    EXPECT_EQ(reader.ReadLine(), "head");
    EXPECT_EQ(reader.ReadLength(0), "");
    EXPECT_EQ(ErrorOf([&] { reader.ReadLength(5); }), "Not enough data in buffer");
    EXPECT_EQ(reader.Consumed(), 5u);
    EXPECT_EQ(reader.ReadLength(2), "bo");
    EXPECT_EQ(reader.Remaining(), 2u);
    EXPECT_EQ(reader.Consumed(), 7u);

    LineReader empty{std::span<const std::byte>{}, 10};
    EXPECT_EQ(empty.ReadLine(), std::nullopt);
    EXPECT_EQ(empty.ReadLength(0), "");
    EXPECT_EQ(ErrorOf([&] { empty.ReadLength(1); }), "Not enough data in buffer");
}

} // namespace
