// Damaged stored data, altered on disk the way a failing drive or an
// interrupted copy leaves it: every case must stop the reader with an error,
// never pass for a smaller or empty set, and write nothing, so that once the
// damage is repaired every stored block and coin reads back as it was.

// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <coins.h>
#include <dbwrapper.h>
#include <kernel/coinstats.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <test/util/block_storage.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <test/util/raw_db.h>
#include <txdb.h>
#include <txdb_coins.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;

/** The stored key of the obfuscation-key record. */
const std::string KEY_RECORD_KEY{"\x0e\x00obfuscate_key", 15};

std::string Bytes(const auto& value)
{
    DataStream stream{};
    stream << value;
    return {reinterpret_cast<const char*>(stream.data()), stream.size()};
}

class StorageCorruptionTest : public testing::Test, protected test::BlockStorageSetup
{
protected:
    test::FixedPowHash pow_passes;
    const fs::path index_dir{blocks_dir / "index"};
    const fs::path chainstate_dir{tmp.path() / "chainstate"};
    std::vector<CBlock> blocks;
    std::vector<FlatFilePos> positions;
    std::map<COutPoint, Coin> coins;

    void SetUp() override
    {
        {
            auto bm{Make()};
            LOCK(::cs_main);
            CBlockIndex* best{nullptr};
            uint256 prev;
            for (uint32_t i{0}; i < 4; ++i) {
                const CBlock& block{blocks.emplace_back(test::MakeBlock(prev, 100 + i, 40 + 10 * i))};
                CBlockIndex* const entry{bm->AddToBlockIndex(block, best)};
                positions.push_back(bm->WriteBlock(block, entry->nHeight));
                entry->nBlockFile = positions.back().nFile;
                entry->nBlockPos = positions.back().nPos;
                entry->nStatus |= BLOCK_HAVE_DATA;
                entry->nTx = 1;
                entry->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
                prev = block.GetHash();
            }
            bm->WriteBlockIndexDB();
        }
        CCoinsViewDB db{ChainstateParams(), {}};
        CCoinsViewCache cache{&db};
        for (uint32_t i{0}; i < 6; ++i) {
            const COutPoint outpoint{blocks[i % 4].vtx[0]->GetHash(), i};
            const Coin& coin{coins.emplace(outpoint, Coin{CTxOut{1000 + i, CScript{} << OP_TRUE}, i % 4, i == 0}).first->second};
            cache.AddCoin(outpoint, Coin{coin}, /*possible_overwrite=*/false);
        }
        cache.SetBestBlock(blocks.back().GetHash());
        cache.Flush(/*reallocate=*/false);
    }

    DBParams ChainstateParams() const
    {
        return {.path = chainstate_dir, .cache_size_bytes = 1 << 20, .obfuscate_values = true};
    }

    /** A block manager with the index loaded; throws when the database cannot be opened. */
    std::unique_ptr<node::BlockManager> Loaded(bool& loaded)
    {
        auto bm{Make()};
        LOCK(::cs_main);
        loaded = bm->LoadBlockIndexDB({});
        return bm;
    }

    /** Everything stored: each database's records (its files when it cannot be opened) and the block files. */
    std::map<std::string, std::string> Stored()
    {
        std::map<std::string, std::string> stored;
        for (const fs::path& dir : {index_dir, chainstate_dir}) {
            if (fs::exists(dir / "CURRENT")) {
                for (const auto& [key, value] : test::RawRecords(dir)) stored.emplace(PathToString(dir) + " record " + key, value);
            } else {
                for (const auto& file : fs::directory_iterator{dir}) stored.emplace(PathToString(file.path()), test::ReadFile(file.path()));
            }
        }
        for (const auto& file : fs::directory_iterator{blocks_dir}) {
            if (file.is_regular_file()) stored.emplace(PathToString(file.path()), test::ReadFile(file.path()));
        }
        return stored;
    }

    void ExpectEverythingReadable()
    {
        bool loaded{false};
        const auto bm{Loaded(loaded)};
        ASSERT_TRUE(loaded);
        for (size_t i{0}; i < blocks.size(); ++i) {
            const CBlockIndex* const entry{WITH_LOCK(::cs_main, return bm->LookupBlockIndex(blocks[i].GetHash()))};
            ASSERT_NE(entry, nullptr) << i;
            CBlock read;
            EXPECT_TRUE(bm->ReadBlock(read, *entry)) << i;
            EXPECT_EQ(Bytes(TX_WITH_WITNESS(read)), Bytes(TX_WITH_WITNESS(blocks[i]))) << i;
            EXPECT_TRUE(bm->ReadRawBlock(positions[i]).has_value()) << i;
        }
        const CCoinsViewDB db{ChainstateParams(), {}};
        EXPECT_EQ(db.GetBestBlock(), blocks.back().GetHash());
        std::map<COutPoint, Coin> read;
        for (const auto cursor{db.Cursor()}; cursor->Valid(); cursor->Next()) {
            COutPoint outpoint;
            Coin coin;
            ASSERT_TRUE(cursor->GetKey(outpoint) && cursor->GetValue(coin));
            read.emplace(outpoint, coin);
        }
        EXPECT_EQ(read, coins);
    }
};

/** The error an attempt ends with: the exception's text, else the log lines; "succeeded" when it did. */
std::string ErrorOf(const std::function<bool()>& attempt)
{
    const test::LogCapture capture;
    try {
        if (attempt()) return "succeeded";
    } catch (const std::exception& e) {
        return e.what();
    }
    std::string lines;
    for (const std::string& line : capture.Lines()) lines += line;
    return lines;
}

TEST_F(StorageCorruptionTest, DamageIsReportedAndNothingIsWritten)
{
    const auto index_raw{test::RawRecords(index_dir)};
    const auto chainstate_raw{test::RawRecords(chainstate_dir)};
    const std::string file_key{Bytes(std::make_pair(uint8_t{'f'}, int32_t{0}))};
    const std::string last_key{Bytes(uint8_t{'l'})};
    const std::string entry_key{Bytes(std::make_pair(uint8_t{'b'}, blocks[1].GetHash()))};
    const std::string coin_key{chainstate_raw.lower_bound("C")->first};
    const fs::path blk_file{blocks_dir / "blk00000.dat"};
    const std::string blk_bytes{test::ReadFile(blk_file)};

    const auto load_index{[&] {
        bool loaded{false};
        Loaded(loaded);
        return loaded;
    }};
    const auto utxo_stats{[&] {
        bool loaded{false};
        const auto bm{Loaded(loaded)};
        const CCoinsViewDB db{ChainstateParams(), {}};
        return kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MUHASH, db, *bm).has_value();
    }};
    const auto read_first_block{[&] {
        bool loaded{false};
        const auto bm{Loaded(loaded)};
        CBlock block;
        const bool read{bm->ReadBlock(block, positions[0])};
        return bm->ReadRawBlock(positions[0]).has_value() || read;
    }};
    const auto write_last_file{[&](int32_t value) {
        return [&, value] {
            kernel::BlockTreeDB db{Options().block_tree_db_params};
            CDBBatch batch{db};
            batch.Write(uint8_t{'l'}, value);
            db.WriteBatch(batch);
        };
    }};
    const auto put_back{[](const fs::path& dir, const std::string& key, const std::string& value) {
        return [=] { test::PutRaw(dir, key, value); };
    }};
    const auto move_current{[](const fs::path& dir, bool away) {
        return [=] { away ? fs::rename(dir / "CURRENT", dir / "CURRENT.lost") : fs::rename(dir / "CURRENT.lost", dir / "CURRENT"); };
    }};
    // The stored size of the first record, one byte too large; the block file is obfuscated by position.
    const auto grow_first_size{[&] {
        const std::string key{test::ReadFile(blocks_dir / "xor.dat")};
        std::string bytes{blk_bytes};
        uint32_t size{0};
        for (size_t i{4}; i < 8; ++i) size |= uint32_t(uint8_t(bytes[i] ^ key[i % 8])) << (8 * (i - 4));
        ++size;
        for (size_t i{4}; i < 8; ++i) bytes[i] = char(uint8_t(size >> (8 * (i - 4))) ^ uint8_t(key[i % 8]));
        test::WriteFile(blk_file, bytes);
    }};

    struct Case {
        std::string name;
        std::function<void()> damage;
        std::function<void()> repair;
        std::function<bool()> attempt;
        std::string error;
    };
    const Case cases[]{
        {"file record missing", [&] { test::EraseRaw(index_dir, file_key); }, put_back(index_dir, file_key, index_raw.at(file_key)),
         load_index, "Corrupted block database: the record of block file 0 is missing or does not cover block"},
        {"file record undecodable", put_back(index_dir, file_key, ""), put_back(index_dir, file_key, index_raw.at(file_key)),
         load_index, "Corrupted block database: the record of block file 0 does not decode"},
        {"last file -1", write_last_file(-1), put_back(index_dir, last_key, index_raw.at(last_key)), load_index,
         "Corrupted block database: the last block file number -1 is out of range"},
        {"last file huge", write_last_file(std::numeric_limits<int32_t>::max()), put_back(index_dir, last_key, index_raw.at(last_key)),
         load_index, "Corrupted block database: the last block file number 2147483647 is out of range"},
        {"last file undecodable", put_back(index_dir, last_key, "\x01"), put_back(index_dir, last_key, index_raw.at(last_key)),
         load_index, "Corrupted block database: the record of the last block file number does not decode"},
        {"entry key cut short", put_back(index_dir, entry_key.substr(0, 32), index_raw.at(entry_key)),
         [&] { test::EraseRaw(index_dir, entry_key.substr(0, 32)); }, load_index, "LoadBlockIndexGuts: failed to read key"},
        {"coin key cut short", put_back(chainstate_dir, coin_key.substr(0, 20), chainstate_raw.at(coin_key)),
         [&] { test::EraseRaw(chainstate_dir, coin_key.substr(0, 20)); }, utxo_stats, "ComputeUTXOStats: unable to read value"},
        {"stored block size too large", grow_first_size, [&] { test::WriteFile(blk_file, blk_bytes); }, read_first_block,
         "Block data does not fill its stored size of " + std::to_string(test::BlockSize(blocks[0]) + 1) + " bytes exactly"},
        {"index lost CURRENT", move_current(index_dir, true), move_current(index_dir, false), load_index,
         "Fatal LevelDB error: the database in " + PathToString(index_dir) + " has lost its CURRENT file"},
        {"chainstate lost CURRENT", move_current(chainstate_dir, true), move_current(chainstate_dir, false), utxo_stats,
         "Fatal LevelDB error: the database in " + PathToString(chainstate_dir) + " has lost its CURRENT file"},
        {"chainstate lost its key", [&] { test::EraseRaw(chainstate_dir, KEY_RECORD_KEY); },
         put_back(chainstate_dir, KEY_RECORD_KEY, chainstate_raw.at(KEY_RECORD_KEY)), utxo_stats,
         "Fatal LevelDB error: the database in " + PathToString(chainstate_dir) + " holds records but has lost its obfuscation key"},
        {"index lost its key", [&] { test::EraseRaw(index_dir, KEY_RECORD_KEY); },
         put_back(index_dir, KEY_RECORD_KEY, index_raw.at(KEY_RECORD_KEY)), load_index,
         "Fatal LevelDB error: the database in " + PathToString(index_dir) + " holds records but has lost its obfuscation key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        const auto damaged{Stored()};
        EXPECT_THAT(ErrorOf(c.attempt), HasSubstr(c.error));
        EXPECT_EQ(Stored(), damaged);
        c.repair();
        ExpectEverythingReadable();
    }
}

} // namespace
