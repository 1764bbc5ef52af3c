#include <streams.h>

#include <memusage.h>
#include <serialize.h>
#include <test/util/hook_capture.h>
#include <test/util/ios_failure.h>
#include <test/util/std_bytes.h>
#include <test/util/temp_dir.h>
#include <util/obfuscation.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using test::ExpectIosFailure;
using test::Sequence;

// ---------------------------------------------------------------------------
// DataStream

TEST(DataStreamTests, ReadAndIgnorePastTheEnd)
{
    DataStream s{Sequence(4)};
    std::array<std::byte, 5> five;
    ExpectIosFailure([&] { s.read(five); }, "DataStream::read(): end of data");
    ExpectIosFailure([&] { s.ignore(5); }, "DataStream::ignore(): end of data");
    ExpectIosFailure([&] { s.ignore(std::numeric_limits<size_t>::max()); }, "DataStream::ignore(): end of data");
    EXPECT_EQ(s.size(), 4u); // a failed read consumes nothing
    uint32_t word;
    s >> word;
    EXPECT_EQ(word, 0x03020100u);
    EXPECT_TRUE(s.empty());
    ExpectIosFailure([&] { s >> word; }, "DataStream::read(): end of data");
}

TEST(DataStreamTests, ExactConsumptionEmptiesTheStream)
{
    DataStream s{Sequence(10)};
    s.ignore(10);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.GetMemoryUsage(), sizeof(DataStream) + memusage::MallocUsage(10)); // capacity kept for reuse
    s.reserve(10);
    EXPECT_EQ(s.GetMemoryUsage(), sizeof(DataStream) + memusage::MallocUsage(10)); // read position is back at 0

    s << uint16_t{0xBEEF};
    std::array<std::byte, 2> two;
    s.read(two);
    EXPECT_TRUE(s.empty());
    s << uint8_t{7};
    EXPECT_EQ(s.str(), std::string(1, '\x07'));
}

TEST(DataStreamTests, SizesCountFromTheReadPosition)
{
    DataStream s{Sequence(10)};
    s.ignore(4);
    EXPECT_EQ(s.size(), 6u);
    EXPECT_EQ(s[0], std::byte{4});
    EXPECT_EQ(*s.begin(), std::byte{4});
    EXPECT_EQ(s.end() - s.begin(), 6);

    s.reserve(100);
    EXPECT_EQ(s.GetMemoryUsage(), sizeof(DataStream) + memusage::MallocUsage(104));

    s.resize(8);
    EXPECT_EQ(s.size(), 8u);
    const std::vector<std::byte> expected{std::byte{4}, std::byte{5}, std::byte{6}, std::byte{7},
                                          std::byte{8}, std::byte{9}, std::byte{0}, std::byte{0}};
    EXPECT_TRUE(std::equal(s.begin(), s.end(), expected.begin(), expected.end()));
    s.resize(2);
    EXPECT_EQ(s.str(), std::string("\x04\x05", 2));

    s.clear();
    EXPECT_TRUE(s.empty());
    s << uint8_t{1};
    EXPECT_EQ(s.size(), 1u);
}

TEST(DataStreamTests, MoveTakesTheBuffer)
{
    DataStream s{Sequence(100)};
    s.ignore(1);
    const std::byte* const bytes{s.data()};
    DataStream moved{std::move(s)};
    EXPECT_EQ(moved.data(), bytes);
    EXPECT_EQ(moved.size(), 99u);
}

// ---------------------------------------------------------------------------
// SpanReader and VectorWriter

TEST(SpanReaderTests, ReadsFromTheFrontAndReportsWhatIsLeft)
{
    const std::vector<unsigned char> bytes{1, 0, 2, 3, 4};
    SpanReader r{bytes};
    uint16_t v;
    r >> v;
    EXPECT_EQ(v, 1);
    EXPECT_EQ(r.size(), 3u);
    std::array<std::byte, 4> four;
    ExpectIosFailure([&] { r.read(four); }, "SpanReader::read(): end of data");
    ExpectIosFailure([&] { r.ignore(4); }, "SpanReader::ignore(): end of data");
    r.ignore(1);
    EXPECT_FALSE(r.empty());
    uint16_t last;
    r >> last;
    EXPECT_EQ(last, 0x0403);
    EXPECT_TRUE(r.empty());
}

TEST(VectorWriterTests, OverwritesThenAppends)
{
    std::vector<unsigned char> out{1, 2, 3, 4};
    VectorWriter{out, 2, uint8_t{9}, uint16_t{0x0B0A}, uint8_t{0x0C}};
    EXPECT_EQ(out, (std::vector<unsigned char>{1, 2, 9, 0x0A, 0x0B, 0x0C}));

    std::vector<unsigned char> fresh;
    VectorWriter w{fresh, 0};
    w << uint32_t{0x04030201};
    w << std::string{"ab"};
    EXPECT_EQ(fresh, (std::vector<unsigned char>{1, 2, 3, 4, 2, 'a', 'b'}));
}

TEST(VectorWriterDeathTest, PositionBeyondTheEndIsAnAssertion)
{
    std::vector<unsigned char> out(3);
    EXPECT_DEATH(VectorWriter(out, 4), "Assertion `nPos <= vchData.size\\(\\)' failed");
}

// ---------------------------------------------------------------------------
// Obfuscation

constexpr std::array<std::byte, 8> KEY{std::byte{0x01}, std::byte{0x12}, std::byte{0x23}, std::byte{0x34},
                                       std::byte{0x45}, std::byte{0x56}, std::byte{0x67}, std::byte{0x78}};

TEST(ObfuscationTests, XorsByStreamPosition)
{
    const Obfuscation obfuscation{KEY};
    EXPECT_TRUE(obfuscation);
    EXPECT_FALSE(Obfuscation{});
    std::mt19937_64 rng{7};
    for (int i{0}; i < 500; ++i) {
        const size_t len{rng() % 40}, offset{static_cast<size_t>(rng() % 1000)};
        const std::vector<std::byte> plain{Sequence(len, static_cast<unsigned>(rng()))};
        std::vector<std::byte> data{plain};
        obfuscation(data, offset);
        for (size_t j{0}; j < len; ++j) ASSERT_EQ(data[j], plain[j] ^ KEY[(offset + j) % 8]) << offset << " " << j;
        Obfuscation{}(data, offset);
        obfuscation(data, offset);
        ASSERT_EQ(data, plain);
    }
}

TEST(ObfuscationTests, SerializedFormIsAnEightByteVector)
{
    DataStream s;
    s << Obfuscation{KEY};
    EXPECT_EQ(s.size(), 9u);
    EXPECT_EQ(s[0], std::byte{8});
    EXPECT_TRUE(std::equal(s.begin() + 1, s.end(), KEY.begin()));
    Obfuscation read_back;
    s >> read_back;
    std::vector<std::byte> zeros(8);
    read_back(zeros);
    EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), KEY.begin()));

    for (const size_t wrong : {0, 7, 9}) {
        s.clear();
        s << std::vector<std::byte>(wrong, std::byte{0xFF});
        Obfuscation kept{KEY};
        ExpectIosFailure([&] { s >> kept; }, "Obfuscation key size should be exactly 8 bytes long");
        std::vector<std::byte> probe(8);
        kept(probe);
        EXPECT_TRUE(std::equal(probe.begin(), probe.end(), KEY.begin())) << wrong; // the key is unchanged
    }
}

// ---------------------------------------------------------------------------
// File streams

/** A scratch file in a directory of its own, removed afterwards. */
class ScratchFile
{
    const test::TempDir m_dir;
    const std::filesystem::path m_path{m_dir.path() / "scratch"};

public:
    FILE* Open(const char* mode) const { return std::fopen(m_path.c_str(), mode); }

    std::vector<std::byte> Contents() const
    {
        AutoFile f{Open("rb")};
        std::vector<std::byte> v(static_cast<size_t>(f.size()));
        f.read(v);
        return v;
    }
};

TEST(AutoFileTests, ObfuscationUsesTheAbsolutePosition)
{
    ScratchFile scratch;
    const std::vector<std::byte> payload{Sequence(21, 0x40)};
    {
        AutoFile plain{scratch.Open("wb")};
        plain.write(std::vector<std::byte>(5)); // five plain zero bytes
    }
    {
        AutoFile f{scratch.Open("rb+"), Obfuscation{KEY}};
        f.seek(5, SEEK_SET);
        f.write(payload);
        EXPECT_EQ(f.tell(), 26);
        EXPECT_EQ(f.fclose(), 0);
    }
    const std::vector<std::byte> raw{scratch.Contents()};
    ASSERT_EQ(raw.size(), 26u);
    for (size_t j{0}; j < payload.size(); ++j) EXPECT_EQ(raw[5 + j], payload[j] ^ KEY[(5 + j) % 8]) << j;

    AutoFile f{scratch.Open("rb"), Obfuscation{KEY}};
    std::vector<std::byte> head(5), body(21);
    f.read(head);
    f.read(body);
    EXPECT_EQ(body, payload);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), KEY.begin())); // zeros read through the key
}

TEST(AutoFileTests, UnknownPositionWithAKeyIsRefused)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    AutoFile reader{fdopen(fds[0], "r"), Obfuscation{KEY}};
    AutoFile writer{fdopen(fds[1], "w"), Obfuscation{KEY}};
    std::array<std::byte, 4> bytes{};
    ExpectIosFailure([&] { writer.write(bytes); }, "AutoFile::write_buffer: obfuscation position unknown");
    ExpectIosFailure([&] { writer.write_buffer(bytes); }, "AutoFile::write_buffer: obfuscation position unknown");
    ExpectIosFailure([&] { reader.read(bytes); }, "AutoFile::read: obfuscation position unknown");
    ExpectIosFailure([&] { (void)writer.tell(); }, "AutoFile::tell: position unknown");

    AutoFile plain{fdopen(dup(fds[1]), "w")}; // without a key the position is not needed
    plain.write(bytes);
    EXPECT_EQ(plain.fclose(), 0);
}

TEST(AutoFileTests, ReadIgnoreAndSizeAtTheEndOfTheFile)
{
    ScratchFile scratch;
    {
        AutoFile f{scratch.Open("wb")};
        f << std::array<unsigned char, 10>{};
    }
    AutoFile f{scratch.Open("rb")};
    EXPECT_EQ(f.size(), 10);
    f.ignore(4);
    EXPECT_EQ(f.tell(), 4);
    EXPECT_EQ(f.size(), 10);
    EXPECT_EQ(f.tell(), 4);
    ExpectIosFailure([&] { f.ignore(10); }, "AutoFile::ignore: end of file");
    EXPECT_TRUE(f.feof());
    f.seek(-3, SEEK_END);
    EXPECT_EQ(f.tell(), 7);
    std::array<std::byte, 4> four;
    ExpectIosFailure([&] { f.read(four); }, "AutoFile::read: end of file");
    f.seek(2, SEEK_SET);
    f.seek(3, SEEK_CUR);
    EXPECT_EQ(f.tell(), 5);
    ExpectIosFailure([&] { f.seek(-100, SEEK_CUR); }, "AutoFile::seek: fseek failed");

    std::array<std::byte, 1> one{};
    ExpectIosFailure([&] { f.write(one); }, "AutoFile::write: write failed"); // opened for reading
}

TEST(AutoFileTests, NullHandle)
{
    AutoFile f{nullptr};
    EXPECT_TRUE(f.IsNull());
    std::array<std::byte, 1> one{};
    ExpectIosFailure([&] { f.read(one); }, "AutoFile::read: file handle is nullptr");
    ExpectIosFailure([&] { f.write(one); }, "AutoFile::write: file handle is nullptr");
    ExpectIosFailure([&] { f.ignore(1); }, "AutoFile::ignore: file handle is nullptr");
    ExpectIosFailure([&] { (void)f.size(); }, "AutoFile::size: file handle is nullptr");
    ExpectIosFailure([&] { f.seek(0, SEEK_SET); }, "AutoFile::seek: file handle is nullptr");
    EXPECT_FALSE(f.Commit());
    EXPECT_FALSE(f.Truncate(0));
    EXPECT_EQ(f.fclose(), 0);
}

TEST(AutoFileTests, TruncateCommitAndClose)
{
    ScratchFile scratch;
    AutoFile f{scratch.Open("wb+")};
    f.write(Sequence(100));
    EXPECT_TRUE(f.Truncate(40));
    EXPECT_TRUE(f.Commit());
    EXPECT_EQ(f.size(), 40);
    EXPECT_EQ(f.fclose(), 0);
    EXPECT_TRUE(f.IsNull());
    EXPECT_EQ(scratch.Contents(), Sequence(40));
}

TEST(AutoFileTests, FailedCloseInTheDestructorIsLogged)
{
    ScratchFile scratch;
    const test::HookCapture capture;
    {
        FILE* const raw{scratch.Open("wb")};
        AutoFile f{raw};
        f << uint8_t{1}; // still buffered when the descriptor goes away
        ASSERT_EQ(close(fileno(raw)), 0);
    }
    const auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, util::LogLevel::Error);
    EXPECT_TRUE(lines[0].text.starts_with("Failed to close file: ")) << lines[0].text;
}

// ---------------------------------------------------------------------------
// Buffered readers and writers

TEST(FileBufferTests, WriteAndReadThroughTheBuffersWithAKey)
{
    ScratchFile scratch;
    std::vector<std::byte> payload(3 * FileWriteBuffer::BUFFER_SIZE + 1234);
    std::mt19937_64 rng{11};
    for (auto& b : payload) b = std::byte(rng());
    {
        AutoFile f{scratch.Open("wb"), Obfuscation{KEY}};
        f.write(std::vector<std::byte>(3)); // start the buffered record at an odd offset
        FileWriteBuffer out{f};
        out << uint32_t{0xFEEDBEEF};
        out.write(std::span{payload}.first(100));
        out.write(std::span{payload}.subspan(100));
    } // the rest goes out here, before the file closes
    AutoFile f{scratch.Open("rb"), Obfuscation{KEY}};
    f.ignore(3);
    FileReadBuffer in{f};
    uint32_t magic;
    in >> magic;
    EXPECT_EQ(magic, 0xFEEDBEEFu);
    std::vector<std::byte> back(payload.size());
    in.read(back);
    EXPECT_EQ(back, payload);
    std::array<std::byte, 1> one;
    ExpectIosFailure([&] { in.read(one); }, "AutoFile::read: end of file");
}

TEST(FileBufferTests, FailedFinalWriteThrowsUnlessAlreadyUnwinding)
{
    ScratchFile scratch;
    AutoFile(scratch.Open("wb")).fclose();
    {
        AutoFile read_only{scratch.Open("rb")};
        ExpectIosFailure(
            [&] {
                FileWriteBuffer out{read_only};
                out << uint8_t{1};
            },
            "AutoFile::write_buffer: write failed");
    }
    AutoFile read_only{scratch.Open("rb")};
    EXPECT_THROW(
        {
            FileWriteBuffer out{read_only};
            out << uint8_t{1};
            throw std::runtime_error{"first failure"};
        },
        std::runtime_error);
}

/** A file holding bytes 0, 1, 2, ... (mod 256). */
class CountingFile : public ScratchFile
{
public:
    explicit CountingFile(size_t n)
    {
        AutoFile f{Open("wb")};
        f.write(Sequence(n));
    }
};

TEST(BufferedFileTests, RewindWithinTheLimitAndNoFurther)
{
    CountingFile file{200};
    AutoFile f{file.Open("rb")};
    BufferedFile bf{f, 25, 10};
    std::vector<std::byte> got(15);
    bf.read(got);
    EXPECT_EQ(got, Sequence(15));
    EXPECT_EQ(bf.GetPos(), 15u);

    EXPECT_TRUE(bf.SetPos(5)); // back by the rewind limit
    uint8_t b;
    bf >> b;
    EXPECT_EQ(b, 5);

    bf.SkipTo(120);
    EXPECT_EQ(bf.GetPos(), 120u);
    EXPECT_TRUE(bf.SetPos(110));
    bf >> b;
    EXPECT_EQ(b, 110);

    // Far back: the position stops at the oldest byte still buffered.
    EXPECT_FALSE(bf.SetPos(50));
    const uint64_t oldest{bf.GetPos()};
    EXPECT_GE(oldest, 95u);
    EXPECT_LE(oldest, 110u);
    bf >> b;
    EXPECT_EQ(b, static_cast<uint8_t>(oldest));

    // Far forward: the position stops after the last byte read from the file.
    EXPECT_FALSE(bf.SetPos(190));
    const uint64_t newest{bf.GetPos()};
    EXPECT_LT(newest, 190u);
    bf >> b;
    EXPECT_EQ(b, static_cast<uint8_t>(newest));
}

TEST(BufferedFileTests, FindByteAcrossTheWrapAndTheReadLimit)
{
    CountingFile file{300};
    AutoFile f{file.Open("rb")};
    BufferedFile bf{f, 32, 8};
    bf.FindByte(std::byte{77});
    EXPECT_EQ(bf.GetPos(), 77u);
    uint8_t b;
    bf >> b;
    EXPECT_EQ(b, 77);
    bf.FindByte(std::byte{3}); // wraps around the byte values: position 259
    EXPECT_EQ(bf.GetPos(), 259u);

    bf.SetLimit(270);
    std::array<std::byte, 11> eleven;
    bf.read(eleven);
    EXPECT_EQ(bf.GetPos(), 270u);
    ExpectIosFailure([&] { bf >> b; }, "BufferedFile: read past the read limit");
    ExpectIosFailure([&] { bf.FindByte(std::byte{0}); }, "BufferedFile: read past the read limit");
    EXPECT_EQ(bf.GetPos(), 270u);
    bf.SetLimit();
    EXPECT_FALSE(bf.eof());
    ExpectIosFailure([&] { bf.FindByte(std::byte{0}); }, "BufferedFile::Fill: end of file");
    EXPECT_TRUE(bf.eof());
}

TEST(BufferedFileTests, EndOfFileAndObfuscation)
{
    ScratchFile scratch;
    const std::vector<std::byte> payload{Sequence(100, 9)};
    {
        AutoFile f{scratch.Open("wb"), Obfuscation{KEY}};
        f.write(payload);
    }
    AutoFile f{scratch.Open("rb"), Obfuscation{KEY}};
    BufferedFile bf{f, 16, 4};
    std::vector<std::byte> back(100);
    bf.read(back);
    EXPECT_EQ(back, payload);
    uint8_t b;
    ExpectIosFailure([&] { bf >> b; }, "BufferedFile::Fill: end of file");
    EXPECT_TRUE(bf.eof());

    AutoFile other{scratch.Open("rb")};
    ExpectIosFailure([&] { BufferedFile{other, 16, 16}; }, "BufferedFile: rewind limit must be less than buffer size");
}

} // namespace
