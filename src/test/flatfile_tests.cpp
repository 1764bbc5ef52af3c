// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <flatfile.h>

#include <streams.h>
#include <test/util/file_size_limit.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>
#include <util/strencodings.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr size_t CHUNK_16MIB{16'777'216};

class FlatFileTest : public testing::Test
{
protected:
    test::TempDir tmp;
    FlatFileSeq seq{tmp.path(), "blk", CHUNK_16MIB};

    uint64_t Length(int file) const { return fs::file_size(seq.FilePath(FlatFilePos{file, 0})); }

    void WriteBytes(const FlatFilePos& pos, const std::string& bytes) const
    {
        FILE* f{seq.Open(pos)};
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
};

TEST(FlatFilePosTest, TextSerializationAndNull)
{
    const FlatFilePos null;
    EXPECT_TRUE(null.IsNull());
    EXPECT_EQ(null.ToString(), "FlatFilePos(nFile=-1, nPos=0)");
    const FlatFilePos pos{3, 1'000'000};
    EXPECT_FALSE(pos.IsNull());
    EXPECT_EQ(pos.ToString(), "FlatFilePos(nFile=3, nPos=1000000)");

    DataStream stream{};
    stream << FlatFilePos{0, 127} << FlatFilePos{128, 0};
    EXPECT_EQ(HexStr(stream), "007f"
                              "800000");
    FlatFilePos a, b;
    stream >> a >> b;
    EXPECT_EQ(a, (FlatFilePos{0, 127}));
    EXPECT_EQ(b, (FlatFilePos{128, 0}));
}

TEST(FlatFileSeqTest, FileNames)
{
    struct Case {
        const char* prefix;
        int32_t file;
        const char* name;
    };
    const Case cases[]{
        {"blk", 0, "blk00000.dat"},
        {"rev", 1, "rev00001.dat"},
        {"blk", 99'999, "blk99999.dat"},
        {"rev", 100'000, "rev100000.dat"},
        {"fltr", 123'456, "fltr123456.dat"},
    };
    for (const Case& c : cases) {
        const FlatFileSeq seq{"/data/blocks", c.prefix, 1};
        // The offset plays no part in the name.
        EXPECT_EQ(seq.FilePath(FlatFilePos{c.file, 77}), fs::path{"/data/blocks"} / c.name) << c.name;
    }
}

TEST(FlatFileSeqTest, ZeroChunkSizeIsRefused)
{
    try {
        const FlatFileSeq seq{"/tmp", "blk", 0};
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "chunk_size must be positive");
    }
}

TEST_F(FlatFileTest, OpenNullMissingAndCreated)
{
    const test::LogCapture capture;
    EXPECT_EQ(seq.Open(FlatFilePos{}), nullptr);
    EXPECT_EQ(seq.Open(FlatFilePos{}, /*read_only=*/true), nullptr);
    EXPECT_THAT(capture.Lines(), IsEmpty());

    EXPECT_EQ(seq.Open(FlatFilePos{0, 0}, /*read_only=*/true), nullptr);
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("Unable to open file " + PathToString(tmp.path() / "blk00000.dat"))));
    EXPECT_FALSE(fs::exists(tmp.path() / "blk00000.dat"));

    // Read-write opening creates the file and the directories above it.
    const FlatFileSeq nested{tmp.path() / "a" / "b", "rev", 1024};
    FILE* f{nested.Open(FlatFilePos{2, 0})};
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_TRUE(fs::exists(tmp.path() / "a" / "b" / "rev00002.dat"));
}

TEST_F(FlatFileTest, OpenSeeksToThePosition)
{
    WriteBytes(FlatFilePos{0, 0}, "0123456789");
    FILE* f{seq.Open(FlatFilePos{0, 4}, /*read_only=*/true)};
    ASSERT_NE(f, nullptr);
    char c{};
    EXPECT_EQ(std::fread(&c, 1, 1, f), 1u);
    EXPECT_EQ(c, '4');
    EXPECT_EQ(std::fclose(f), 0);

    // Seeking past the end succeeds; the read there finds nothing.
    f = seq.Open(FlatFilePos{0, 1000}, /*read_only=*/true);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fread(&c, 1, 1, f), 0u);
    EXPECT_EQ(std::fclose(f), 0);

    // Writes land at the position without cutting the file.
    WriteBytes(FlatFilePos{0, 2}, "ab");
    std::ifstream in{seq.FilePath(FlatFilePos{0, 0})};
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "01ab456789");
}

TEST_F(FlatFileTest, AllocateGrowsInWholeChunks)
{
    struct Case {
        uint64_t pos;
        size_t add;
        size_t expected_increase;
        uint64_t expected_length;
    };
    // Applied in order to one file.
    const Case cases[]{
        {0, 1'000, CHUNK_16MIB, CHUNK_16MIB},
        // The increase is counted from the position, not from the old length.
        {16'000'000, 800'000, 17'554'432, 2 * CHUNK_16MIB},
        {16'000'000, 700'000, 0, 2 * CHUNK_16MIB},
        {5'000'000, 100, 0, 2 * CHUNK_16MIB},
        // A position on a chunk boundary needs one whole chunk for any positive size.
        {2 * CHUNK_16MIB, 1, CHUNK_16MIB, 3 * CHUNK_16MIB},
        {3 * CHUNK_16MIB, 0, 0, 3 * CHUNK_16MIB},
    };
    for (const Case& c : cases) {
        bool out_of_space{true};
        EXPECT_EQ(seq.Allocate(FlatFilePos{0, c.pos}, c.add, out_of_space), c.expected_increase) << c.pos << "+" << c.add;
        EXPECT_FALSE(out_of_space);
        EXPECT_EQ(Length(0), c.expected_length) << c.pos << "+" << c.add;
    }
}

TEST_F(FlatFileTest, AllocateKeepsExistingData)
{
    WriteBytes(FlatFilePos{0, 0}, "record");
    bool out_of_space{};
    EXPECT_EQ(seq.Allocate(FlatFilePos{0, 0}, 6, out_of_space), CHUNK_16MIB);
    EXPECT_EQ(Length(0), CHUNK_16MIB);
    std::ifstream in{seq.FilePath(FlatFilePos{0, 0}), std::ios::binary};
    std::string head(6, '\0');
    in.read(head.data(), 6);
    EXPECT_EQ(head, "record");
}

TEST_F(FlatFileTest, AllocateWithoutDiskSpace)
{
    // A chunk no disk can hold.
    const FlatFileSeq huge{tmp.path(), "blk", size_t{1} << 62};
    WriteBytes(FlatFilePos{0, 0}, "x");
    bool out_of_space{false};
    EXPECT_EQ(huge.Allocate(FlatFilePos{0, 0}, 10, out_of_space), 0u);
    EXPECT_TRUE(out_of_space);
    EXPECT_EQ(Length(0), 1u);
}

TEST_F(FlatFileTest, RefusedReservationIsOutOfSpace)
{
    // The file-size limit makes the reservation fail although the disk has room.
    WriteBytes(FlatFilePos{0, 0}, "data");
    const test::LogCapture capture;
    bool out_of_space{false};
    const size_t increase{[&] {
        const test::FileSizeLimit limit{1 << 20};
        return seq.Allocate(FlatFilePos{0, 0}, 100, out_of_space);
    }()};

    EXPECT_EQ(increase, 0u);
    EXPECT_TRUE(out_of_space);
    EXPECT_EQ(Length(0), 4u);
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("Failed to pre-allocate 16777216 bytes in blk00000.dat")));
}

TEST_F(FlatFileTest, FlushAndFinalize)
{
    bool out_of_space{};
    ASSERT_EQ(seq.Allocate(FlatFilePos{0, 0}, 1234, out_of_space), CHUNK_16MIB);
    WriteBytes(FlatFilePos{0, 0}, std::string(1234, 'b'));

    EXPECT_TRUE(seq.Flush(FlatFilePos{0, 1234}));
    EXPECT_EQ(Length(0), CHUNK_16MIB);
    // Finalizing cuts the pre-allocated tail.
    EXPECT_TRUE(seq.Flush(FlatFilePos{0, 1234}, /*finalize=*/true));
    EXPECT_EQ(Length(0), 1234u);
}

TEST_F(FlatFileTest, FlushNeverCreatesAMissingFile)
{
    const test::LogCapture capture;
    EXPECT_FALSE(seq.Flush(FlatFilePos{7, 100}, /*finalize=*/true));
    EXPECT_FALSE(fs::exists(seq.FilePath(FlatFilePos{7, 0})));
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("Flush: failed to open file 7")));
    EXPECT_FALSE(seq.Flush(FlatFilePos{}));

    // A file that holds nothing yet has nothing to commit.
    EXPECT_TRUE(seq.Flush(FlatFilePos{8, 0}, /*finalize=*/true));
    EXPECT_FALSE(fs::exists(seq.FilePath(FlatFilePos{8, 0})));
}

} // namespace
