#include <node/mempool_persist.h>

#include <streams.h>
#include <test/util/file_size_limit.h>
#include <test/util/log_capture.h>
#include <test/util/mempool.h>
#include <test/util/temp_dir.h>
#include <util/obfuscation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using node::DumpMempool;

std::string ReadFileBytes(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

/** What a mempool file holds, read back with the format's own rules. */
struct DumpContents {
    uint64_t version{0};
    struct Record {
        CTransactionRef tx;
        int64_t time;
        int64_t delta;
    };
    std::vector<Record> records;
    std::map<Txid, CAmount> deltas;
    std::set<Txid> unbroadcast;
};

/** Reads a whole file; throws when it is cut or malformed. */
DumpContents ParseDump(const fs::path& path)
{
    AutoFile file{OpenCFile(path, "rb")};
    if (file.IsNull()) throw std::runtime_error("cannot open");
    DumpContents contents;
    file >> contents.version;
    if (contents.version == node::MEMPOOL_DUMP_VERSION) {
        Obfuscation key;
        file >> key;
        file.SetObfuscation(key);
    } else if (contents.version != node::MEMPOOL_DUMP_VERSION_NO_XOR_KEY) {
        throw std::runtime_error("version");
    }
    uint64_t count;
    file >> count;
    for (uint64_t i{0}; i < count; ++i) {
        CMutableTransaction mtx;
        DumpContents::Record record;
        file >> TX_WITH_WITNESS(mtx) >> record.time >> record.delta;
        record.tx = MakeTransactionRef(std::move(mtx));
        contents.records.push_back(std::move(record));
    }
    file >> contents.deltas >> contents.unbroadcast;
    return contents;
}

class MempoolDumpTest : public ::testing::Test
{
protected:
    kernel::MemPoolOptions Options(bool v1)
    {
        kernel::MemPoolOptions opts;
        opts.persist_mempool_v1 = v1;
        return opts;
    }

    test::LogCapture log;
    test::TempDir tmp;
    fs::path path{tmp.path() / "mempool.dat"};
};

TEST_F(MempoolDumpTest, EmptyPoolFilesAreExact)
{
    {
        test::MempoolHarness h{Options(/*v1=*/false)};
        ASSERT_TRUE(DumpMempool(*h.pool, path));
        const std::string bytes{ReadFileBytes(path)};
        ASSERT_EQ(bytes.size(), 27u);
        // Version 2, the key as a vector of 8, then count 0, no deltas, no unbroadcast set, each byte at
        // offset p XORed with key byte p mod 8. With the key 00 11 22 33 44 55 66 77 that is
        // 02 00 00 00 00 00 00 00 08 00 11 22 33 44 55 66 77 11 22 33 44 55 66 77 00 11 22.
        std::string expected{"\x02\x00\x00\x00\x00\x00\x00\x00\x08", 9};
        const std::string key{bytes.substr(9, 8)};
        expected += key;
        for (size_t p{17}; p < 27; ++p) expected += key[p % 8];
        EXPECT_EQ(bytes, expected);
        EXPECT_EQ(ReadFileBytes(tmp.path() / "mempool.dat.new"), "");
        EXPECT_FALSE(fs::exists(tmp.path() / "mempool.dat.new"));
    }
    {
        test::MempoolHarness h{Options(/*v1=*/true)};
        ASSERT_TRUE(DumpMempool(*h.pool, path));
        EXPECT_EQ(ReadFileBytes(path), std::string("\x01\x00\x00\x00\x00\x00\x00\x00"
                                                   "\x00\x00\x00\x00\x00\x00\x00\x00"
                                                   "\x00\x00",
                                                   18));
    }
    EXPECT_EQ(log.LinesWith("Writing 0 mempool transactions to file...").size(), 2u);
    EXPECT_EQ(log.LinesWith("Writing 0 unbroadcast transactions to file.").size(), 2u);
    EXPECT_EQ(log.LinesWith("bytes dumped to file").size(), 2u);
    EXPECT_EQ(log.LinesWith("27 bytes dumped to file").size(), 1u);
}

TEST_F(MempoolDumpTest, RecordsFollowTheMiningOrderWithDeltasAndUnbroadcastSet)
{
    for (const bool v1 : {false, true}) {
        test::MempoolHarness h{Options(v1)};
        const auto parent{h.AddSingle(2, {.time = 1000})};
        const CTransactionRef child{h.MakeTx({{parent->GetTx().GetHash(), 0}})};
        ASSERT_TRUE(h.Add(child, {.time = 2000}));
        const auto other{h.AddSingle(1, {.time = 3000})};
        h.pool->PrioritiseTransaction(child->GetHash(), 700);
        const Txid absent{Txid::FromUint256(*uint256::FromHex(std::string(63, '0') + "1"))};
        const Txid absent_too{Txid::FromUint256(*uint256::FromHex("ff" + std::string(62, '0')))};
        h.pool->PrioritiseTransaction(absent, -5);
        h.pool->PrioritiseTransaction(absent_too, 9);
        h.pool->AddUnbroadcastTx(other->GetTx().GetHash());
        h.pool->AddUnbroadcastTx(child->GetHash());

        ASSERT_TRUE(DumpMempool(*h.pool, path));
        const DumpContents contents{ParseDump(path)};
        EXPECT_EQ(contents.version, v1 ? 1u : 2u);
        const std::vector<MempoolTxInfo> infos{h.pool->InfoAll()};
        ASSERT_EQ(contents.records.size(), infos.size());
        for (size_t i{0}; i < infos.size(); ++i) {
            EXPECT_EQ(contents.records[i].tx->GetWitnessHash(), infos[i].tx->GetWitnessHash()) << i;
            EXPECT_EQ(contents.records[i].time, infos[i].time) << i;
            EXPECT_EQ(contents.records[i].delta, infos[i].fee_delta) << i;
        }
        const std::map<Txid, CAmount> out_of_pool{{absent, -5}, {absent_too, 9}};
        EXPECT_EQ(contents.deltas, out_of_pool);
        EXPECT_EQ(contents.unbroadcast, (std::set<Txid>{other->GetTx().GetHash(), child->GetHash()}));
        // The parent is written before the child that spends it.
        size_t parent_at{0}, child_at{0};
        for (size_t i{0}; i < contents.records.size(); ++i) {
            if (contents.records[i].tx->GetHash() == parent->GetTx().GetHash()) parent_at = i;
            if (contents.records[i].tx->GetHash() == child->GetHash()) child_at = i;
        }
        EXPECT_LT(parent_at, child_at);
    }
}

TEST_F(MempoolDumpTest, FailuresLeaveThePreviousFileUntouched)
{
    test::MempoolHarness h;
    test::MempoolHarness plain{Options(/*v1=*/true)};
    for (int i{0}; i < 20; ++i) h.AddSingle(1, {}, 4000);
    test::MempoolHarness empty;
    ASSERT_TRUE(DumpMempool(*empty.pool, path));
    const std::string before{ReadFileBytes(path)};

    struct Case {
        const char* name;
        const CTxMemPool& pool;
        fsbridge::FopenFn open;
        std::string line;
    };
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const std::vector<Case> cases{
        {"open", *h.pool, [](const fs::path&, const char*) -> FILE* { return nullptr; }, "Failed to open " + PathToString(path) + ".new"},
        // A pipe takes the few bytes of a plain empty pool but cannot be synced.
        {"commit", *plain.pool, [&](const fs::path&, const char*) { return fdopen(dup(pipe_fds[1]), "wb"); },
         "Failed to dump mempool: Commit failed. Continuing anyway."},
    };
    for (const Case& c : cases) {
        log.Clear();
        EXPECT_FALSE(DumpMempool(c.pool, path, c.open)) << c.name;
        EXPECT_EQ(log.LinesWith(c.line).size(), 1u) << c.name;
        EXPECT_EQ(ReadFileBytes(path), before) << c.name;
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);

    for (const bool skip_commit : {false, true}) {
        log.Clear();
        {
            const test::FileSizeLimit limit{1000};
            EXPECT_FALSE(DumpMempool(*h.pool, path, OpenCFile, skip_commit));
        }
        EXPECT_EQ(log.LinesWith("Failed to dump mempool: ").size(), 1u) << skip_commit;
        EXPECT_EQ(ReadFileBytes(path), before);
    }

    // A directory in the way of the rename: the new file stays beside it.
    const fs::path blocked{tmp.path() / "blocked"};
    fs::create_directories(blocked / "inside");
    log.Clear();
    EXPECT_FALSE(DumpMempool(*h.pool, blocked));
    EXPECT_EQ(log.LinesWith("Failed to dump mempool: Rename failed. Continuing anyway.").size(), 1u);
    EXPECT_EQ(ParseDump(fs::path{blocked} += ".new").records.size(), 20u);
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
}

TEST_F(MempoolDumpTest, KilledDumpLeavesAReadableFile)
{
    test::MempoolHarness h;
    for (int i{0}; i < 400; ++i) h.AddSingle(1, {}, 4000);
    ASSERT_TRUE(DumpMempool(*h.pool, path));
    for (const int delay_ms : {0, 1, 3, 7, 12, 20}) {
        const pid_t pid{fork()};
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (;;) (void)DumpMempool(*h.pool, path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{delay_ms});
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status{0};
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(ParseDump(path).records.size(), 400u) << delay_ms;
    }
}

} // namespace
