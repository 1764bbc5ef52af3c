#include <node/mempool_persist.h>

#include <mempool_accept.h>
#include <streams.h>
#include <test/util/chain_harness.h>
#include <test/util/file_size_limit.h>
#include <test/util/log_capture.h>
#include <test/util/mempool.h>
#include <test/util/temp_dir.h>
#include <util/obfuscation.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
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

TEST_F(MempoolDumpTest, LargePoolIsWrittenWholeAndInOrder)
{
    // Enough records for many slices serialized side by side, each obfuscated where it lands.
    constexpr size_t TXS{70'000};
    test::MempoolHarness h{Options(/*v1=*/false)};
    {
        // Straight into the pool: the harness's check after every addition would take quadratic time.
        LOCK(h.pool->cs_mempool);
        for (size_t i{0}; i < TXS; ++i) {
            const CTransactionRef tx{h.MakeTx({h.NewCoin()})};
            const auto changeset{h.pool->OpenChangeSet()};
            changeset->StageAddition(tx, h.FeeOf(*tx), static_cast<int64_t>(i), 1, h.pool->CurrentSequence(), false, 0, {});
            changeset->Apply();
        }
    }
    const Txid absent{Txid::FromUint256(*uint256::FromHex(std::string(63, '0') + "2"))};
    h.pool->PrioritiseTransaction(absent, 4);

    ASSERT_TRUE(DumpMempool(*h.pool, path));
    const DumpContents contents{ParseDump(path)};
    const std::vector<MempoolTxInfo> infos{h.pool->InfoAll()};
    ASSERT_EQ(infos.size(), TXS);
    ASSERT_EQ(contents.records.size(), TXS);
    for (size_t i{0}; i < TXS; ++i) {
        ASSERT_EQ(contents.records[i].tx->GetWitnessHash(), infos[i].tx->GetWitnessHash()) << i;
        ASSERT_EQ(contents.records[i].time, infos[i].time) << i;
    }
    EXPECT_EQ(contents.deltas, (std::map<Txid, CAmount>{{absent, 4}}));
    EXPECT_TRUE(contents.unbroadcast.empty());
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

namespace {

using node::ImportMempoolOptions;
using node::LoadMempool;
using Record = std::tuple<CTransactionRef, int64_t, int64_t>;

/** A plain (version 1) mempool file. */
std::string PlainFile(const std::vector<Record>& records, const std::map<Txid, CAmount>& deltas = {},
                      const std::set<Txid>& unbroadcast = {})
{
    DataStream s;
    s << node::MEMPOOL_DUMP_VERSION_NO_XOR_KEY << uint64_t{records.size()};
    for (const auto& [tx, time, delta] : records) s << TX_WITH_WITNESS(*tx) << time << delta;
    s << deltas << unbroadcast;
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

/** A regtest chain of 120 blocks, 100 of them with mature coinbases, and the pool its chainstate keeps. */
class MempoolLoadTest : public ::testing::Test
{
protected:
    MempoolLoadTest()
    {
        for (const CBlock& block : harness.MineCoinbases(120)) m_blocks.push_back(block);
    }

    /** A spend of the next mature coinbase paying `fee`. */
    CTransactionRef NewTx(CAmount fee = 1000)
    {
        const test::SpendableOutput coin{test::ChainHarness::MinerOutput(m_blocks.at(m_next_coin++))};
        return MakeTransactionRef(test::SpendOpTrue({coin}, {CTxOut{coin.out.nValue - fee, test::OpTrueOutputScript()}}));
    }

    bool Load(const std::string& bytes, ImportMempoolOptions opts = {})
    {
        std::ofstream{path, std::ios::binary | std::ios::trunc} << bytes;
        return LoadMempool(*pool, path, harness.chainstate(), std::move(opts));
    }

    std::string Summary() const
    {
        const auto lines{log.LinesWith("Imported mempool transactions from file: ")};
        return lines.empty() ? std::string{} : lines.back();
    }

    test::LogCapture log;
    std::unique_ptr<CTxMemPool> pool{[] {
        bilingual_str error;
        return std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    }()};
    test::ChainHarness harness{{.mempool = pool.get()}};
    test::TempDir tmp;
    fs::path path{tmp.path() / "mempool.dat"};

private:
    std::vector<CBlock> m_blocks;
    size_t m_next_coin{0};
};

TEST_F(MempoolLoadTest, DumpedPoolLoadsBack)
{
    const int64_t now{GetTimeSeconds()};
    const CTransactionRef a{NewTx()};
    const CTransactionRef b{NewTx()};
    const Txid waiting{Txid::FromUint256(*uint256::FromHex(std::string(63, '0') + "7"))};
    {
        LOCK(::cs_main);
        ASSERT_EQ(AcceptToMemoryPool(harness.chainstate(), a, now - 10, false, false).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
        ASSERT_EQ(AcceptToMemoryPool(harness.chainstate(), b, now - 20, false, false).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    }
    pool->PrioritiseTransaction(b->GetHash(), 300);
    pool->PrioritiseTransaction(waiting, 40);
    pool->AddUnbroadcastTx(a->GetHash());
    ASSERT_TRUE(DumpMempool(*pool, path));
    {
        LOCK2(::cs_main, pool->cs_mempool);
        for (const CTransactionRef& tx : {a, b}) pool->RemoveWithDescendants(*tx, MemPoolRemovalReason::EXPIRY);
        pool->DropFeeDelta(b->GetHash());
        pool->DropFeeDelta(waiting);
    }
    ASSERT_EQ(pool->size(), 0u);

    ASSERT_TRUE(LoadMempool(*pool, path, harness.chainstate(), {}));
    EXPECT_EQ(Summary(), "Imported mempool transactions from file: 2 succeeded, 0 failed, 0 expired, 0 already there, 1 waiting for initial broadcast\n");
    EXPECT_EQ(log.LinesWith("Loading 2 mempool transactions from file...").size(), 1u);
    EXPECT_EQ(pool->GetUnbroadcastTxs(), std::set<Txid>{a->GetHash()});
    std::map<Txid, CAmount> deltas;
    for (const auto& d : pool->ListFeeDeltas()) deltas.emplace(d.txid, d.delta);
    EXPECT_EQ(deltas, (std::map<Txid, CAmount>{{b->GetHash(), 300}, {waiting, 40}}));
    LOCK(pool->cs_mempool);
    EXPECT_EQ(pool->GetEntry(a->GetHash())->GetTime(), now - 10);
    EXPECT_EQ(pool->GetEntry(b->GetHash())->GetTime(), now - 20);
    EXPECT_EQ(pool->GetEntry(b->GetHash())->GetModifiedFee() - pool->GetEntry(b->GetHash())->GetFee(), 300);
}

TEST_F(MempoolLoadTest, CountsEachOutcome)
{
    const int64_t now{GetTimeSeconds()};
    const int64_t expired_time{now - 336 * 3600};
    const CTransactionRef fresh{NewTx()};
    const CTransactionRef old{NewTx()};
    const CTransactionRef there{NewTx()};
    CMutableTransaction orphan_mtx{*NewTx()};
    orphan_mtx.vin[0].prevout.n = 7; // no such output
    const CTransactionRef orphan{MakeTransactionRef(std::move(orphan_mtx))};
    {
        LOCK(::cs_main);
        ASSERT_EQ(AcceptToMemoryPool(harness.chainstate(), there, now, false, false).m_result_type,
                  MempoolAcceptResult::ResultType::ACCEPTED);
    }
    const std::string file{PlainFile({{fresh, now, 0}, {old, expired_time, 0}, {there, now, 0}, {orphan, now, 0}}, {},
                                     {fresh->GetHash(), orphan->GetHash()})};
    ASSERT_TRUE(Load(file));
    EXPECT_EQ(Summary(), "Imported mempool transactions from file: 1 succeeded, 1 failed, 1 expired, 1 already there, 2 waiting for initial broadcast\n");
    EXPECT_FALSE(pool->exists(old->GetHash()));
    EXPECT_EQ(pool->GetUnbroadcastTxs(), std::set<Txid>{fresh->GetHash()});

    // Given the current time, the expired transaction is submitted too.
    ASSERT_TRUE(Load(file, {.reset_entry_times = true, .restore_unbroadcast = false}));
    EXPECT_EQ(Summary(), "Imported mempool transactions from file: 1 succeeded, 1 failed, 0 expired, 2 already there, 0 waiting for initial broadcast\n");
    EXPECT_TRUE(pool->exists(old->GetHash()));
}

TEST_F(MempoolLoadTest, RejectedFilesSubmitNothing)
{
    const CTransactionRef tx{NewTx()};
    std::string v3{PlainFile({{tx, GetTimeSeconds(), 0}})};
    v3[0] = '\x03';
    EXPECT_FALSE(Load(v3));
    EXPECT_FALSE(pool->exists(tx->GetHash()));
    EXPECT_EQ(log.LinesWith("has unknown version 3").size(), 1u);

    const std::string short_key{std::string{"\x02\x00\x00\x00\x00\x00\x00\x00\x07", 9} + std::string(7, '\x01') + std::string(20, '\0')};
    EXPECT_FALSE(Load(short_key));
    EXPECT_EQ(log.LinesWith("Failed to deserialize mempool data on file: Obfuscation key size should be exactly 8 bytes long").size(), 1u);

    EXPECT_FALSE(LoadMempool(*pool, {}, harness.chainstate(), {}));
    EXPECT_FALSE(LoadMempool(*pool, tmp.path() / "missing.dat", harness.chainstate(), {}));
    EXPECT_EQ(log.LinesWith("Failed to open mempool file. Continuing anyway.").size(), 1u);
    EXPECT_EQ(pool->size(), 0u);
}

TEST_F(MempoolLoadTest, CutFileKeepsWhatWasAcceptedBeforeTheCut)
{
    const int64_t now{GetTimeSeconds()};
    std::vector<Record> records;
    for (int i{0}; i < 3; ++i) records.emplace_back(NewTx(), now, 0);
    const std::string whole{PlainFile(records)};
    const size_t record_size{(whole.size() - 8 - 8 - 2) / 3};
    // Cuts inside the header, inside each record, and in the trailing sets.
    for (const size_t cut : {size_t{3}, size_t{12}, 16 + record_size / 2, 16 + record_size + 5, 16 + 3 * record_size, whole.size() - 1}) {
        log.Clear();
        EXPECT_FALSE(Load(whole.substr(0, cut))) << cut;
        EXPECT_EQ(log.LinesWith("Failed to deserialize mempool data on file: ").size(), 1u) << cut;
        EXPECT_EQ(log.LinesWith(". Continuing anyway.").size(), 1u) << cut;
        const size_t complete{cut < 16 ? 0 : std::min<size_t>(3, (cut - 16) / record_size)};
        EXPECT_EQ(pool->size(), complete) << cut;
        LOCK2(::cs_main, pool->cs_mempool);
        for (const auto& [tx, time, delta] : records) {
            if (pool->exists(tx->GetHash())) pool->RemoveWithDescendants(*tx, MemPoolRemovalReason::EXPIRY);
        }
    }
}

TEST_F(MempoolLoadTest, ProgressIsReportedInTenths)
{
    std::vector<Record> records;
    CMutableTransaction invalid;
    invalid.vin.emplace_back(COutPoint{Txid::FromUint256(*uint256::FromHex(std::string(63, '0') + "9")), 0});
    invalid.vout.emplace_back(1, CScript{} << OP_TRUE);
    for (uint32_t i{0}; i < 25; ++i) {
        invalid.nLockTime = i;
        records.emplace_back(MakeTransactionRef(invalid), GetTimeSeconds(), 0);
    }
    ASSERT_TRUE(Load(PlainFile(records)));
    std::vector<std::string> progress;
    for (const std::string& line : log.LinesWith("Progress loading mempool transactions from file: ")) progress.push_back(line);
    const std::vector<std::pair<int, int>> expected{{12, 3}, {20, 5}, {32, 8}, {40, 10}, {52, 13}, {60, 15}, {72, 18}, {80, 20}, {92, 23}};
    ASSERT_EQ(progress.size(), expected.size());
    for (size_t i{0}; i < expected.size(); ++i) {
        EXPECT_EQ(progress[i], strprintf("Progress loading mempool transactions from file: %d%% (tried %u, %u remaining)\n",
                                         expected[i].first, expected[i].second, 25 - expected[i].second));
    }
    EXPECT_EQ(Summary(), "Imported mempool transactions from file: 0 succeeded, 25 failed, 0 expired, 0 already there, 0 waiting for initial broadcast\n");
}

} // namespace
