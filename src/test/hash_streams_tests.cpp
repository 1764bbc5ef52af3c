#include <hash_streams.h>

#include <serialize.h>
#include <streams.h>
#include <test/util/ios_failure.h>
#include <test/util/temp_dir.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ios>
#include <string>
#include <string_view>
#include <vector>

namespace {

/** FNV-1a over the bytes plus their count: order-sensitive and cheap, enough to tell streams apart. */
class TestHasher
{
    uint64_t m_state{0xcbf29ce484222325};
    uint64_t m_count{0};

public:
    static constexpr size_t OUTPUT_SIZE{16};

    TestHasher& Write(const unsigned char* data, size_t len)
    {
        for (size_t i{0}; i < len; ++i) m_state = (m_state ^ data[i]) * 0x100000001b3;
        m_count += len;
        return *this;
    }
    void Finalize(unsigned char* out)
    {
        std::memcpy(out, &m_state, 8);
        std::memcpy(out + 8, &m_count, 8);
    }
};

using Digest = std::array<unsigned char, TestHasher::OUTPUT_SIZE>;
using HashWriter = BasicHashWriter<TestHasher>;
template <typename Source>
using HashVerifier = BasicHashVerifier<TestHasher, Digest, Source>;

Digest Once(std::string_view bytes)
{
    Digest out;
    TestHasher{}.Write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).Finalize(out.data());
    return out;
}

Digest Twice(std::string_view bytes)
{
    const Digest first{Once(bytes)};
    return Once(std::string_view{reinterpret_cast<const char*>(first.data()), first.size()});
}

TEST(HashStreamsTests, WriterHashesOnceAndTwice)
{
    HashWriter w;
    w << uint16_t{0x6261} << std::string{"cd"};
    const std::string bytes{"ab\x02" "cd"};
    EXPECT_EQ(w.GetSHA256(), Once(bytes));
    EXPECT_EQ(w.GetHash(), Twice(bytes));
    w << uint8_t{'e'}; // reading a hash does not end the stream
    EXPECT_EQ(w.GetHash(), Twice(bytes + "e"));
}

TEST(HashStreamsTests, CopiedWriterContinuesIndependently)
{
    HashWriter midstate;
    midstate << std::string{"common prefix"};
    HashWriter left{midstate}, right{midstate};
    left << uint8_t{1};
    right << uint8_t{2};
    EXPECT_EQ(left.GetHash(), Twice(std::string{"\x0d" "common prefix\x01"}));
    EXPECT_EQ(right.GetHash(), Twice(std::string{"\x0d" "common prefix\x02"}));
    EXPECT_EQ(midstate.GetHash(), Twice(std::string{"\x0d" "common prefix"}));
}

TEST(HashStreamsTests, VerifierHashesWrittenReadAndSkippedBytes)
{
    DataStream source;
    source << uint32_t{0x64636261} << std::string(3000, 'x') << uint8_t{'!'};
    const std::string all{source.str()};

    HashVerifier<DataStream> verifier{source};
    verifier << std::string{"parent"}; // bytes fed first, as a checksum over a prefix
    uint32_t word;
    verifier >> word;
    verifier.ignore(3 + 3000); // the string's length and body, skipped but hashed
    uint8_t last;
    verifier >> last;
    EXPECT_EQ(last, '!');
    EXPECT_EQ(verifier.GetHash(), Twice("\x06parent" + all));

    EXPECT_TRUE(source.empty());
    test::ExpectIosFailure([&] { verifier >> last; }, "DataStream::read(): end of data");
}

TEST(HashStreamsTests, HashedFileWriterHashesWhatTheFileReceived)
{
    const test::TempDir dir;
    const auto path{dir.path() / "hashed"};
    {
        AutoFile file{std::fopen(path.c_str(), "wb")};
        BasicHashedFileWriter<TestHasher> writer{file};
        writer << std::string{"payload"} << uint16_t{0x0201};
        EXPECT_EQ(writer.GetHash(), Twice("\x07payload\x01\x02"));
    }
    AutoFile file{std::fopen(path.c_str(), "rb")};
    std::string back(10, '\0');
    file.read(std::as_writable_bytes(std::span{back}));
    EXPECT_EQ(back, "\x07payload\x01\x02");

    AutoFile null_file{nullptr};
    BasicHashedFileWriter<TestHasher> writer{null_file};
    EXPECT_THROW(writer << uint8_t{1}, std::ios_base::failure);
    EXPECT_EQ(writer.GetHash(), Twice("")); // nothing reached the file, nothing was hashed
}

} // namespace
