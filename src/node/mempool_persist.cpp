#include <node/mempool_persist.h>

#include <common/args.h>
#include <init/option_defaults.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <random.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/fs_helpers.h>
#include <util/obfuscation.h>
#include <util/syserror.h>
#include <util/time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace node {

namespace {

double SecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

fs::path MempoolFilePath(const ArgsManager& argsman)
{
    return argsman.GetNetDataDir() / "mempool.dat";
}

bool PersistMempoolEnabled(const ArgsManager& argsman)
{
    return argsman.GetBoolOption("-persistmempool", DEFAULT_PERSIST_MEMPOOL);
}

bool DumpMempool(const CTxMemPool& pool, const fs::path& dump_path, fsbridge::FopenFn open_file, bool skip_commit)
{
    const auto start{SteadyClockNow()};
    // One dump at a time: the RPC and shutdown must not interleave their writes of the same file.
    static Mutex dump_mutex;
    LOCK(dump_mutex);

    std::map<Txid, CAmount> deltas;
    std::vector<MempoolTxInfo> infos;
    std::set<Txid> unbroadcast;
    {
        LOCK(pool.cs_mempool);
        for (const CTxMemPool::FeeDeltaInfo& delta : pool.ListFeeDeltas()) deltas.emplace(delta.txid, delta.delta);
        infos = pool.InfoAll();
        unbroadcast = pool.GetUnbroadcastTxs();
    }
    const auto mid{SteadyClockNow()};

    fs::path tmp_path{dump_path};
    tmp_path += ".new";
    AutoFile file{open_file(tmp_path, "wb")};
    if (file.IsNull()) {
        LogInfo("Failed to open %s for writing the mempool. Continuing anyway.", PathToString(tmp_path));
        return false;
    }
    try {
        const uint64_t version{pool.m_opts.persist_mempool_v1 ? MEMPOOL_DUMP_VERSION_NO_XOR_KEY : MEMPOOL_DUMP_VERSION};
        file << version;
        if (version == MEMPOOL_DUMP_VERSION) {
            std::array<std::byte, Obfuscation::KEY_SIZE> key;
            GetRandBytes(key);
            const Obfuscation obfuscation{key};
            file << obfuscation;
            file.SetObfuscation(obfuscation);
        }
        {
            FileWriteBuffer out{file};
            out << uint64_t{infos.size()};
            LogInfo("Writing %u mempool transactions to file...", infos.size());
            for (const MempoolTxInfo& info : infos) {
                out << TX_WITH_WITNESS(*info.tx) << int64_t{info.time} << int64_t{info.fee_delta};
                deltas.erase(info.tx->GetHash());
            }
            out << deltas;
            LogInfo("Writing %d unbroadcast transactions to file.", unbroadcast.size());
            out << unbroadcast;
        }
        if (!skip_commit && !file.Commit()) throw std::runtime_error("Commit failed");
        if (file.fclose() != 0) {
            throw std::runtime_error(strprintf("Error closing %s: %s", PathToString(tmp_path), SysErrorText(errno)));
        }
        if (!RenameOver(tmp_path, dump_path)) throw std::runtime_error("Rename failed");
    } catch (const std::exception& e) {
        LogInfo("Failed to dump mempool: %s. Continuing anyway.", e.what());
        (void)file.fclose();
        return false;
    }
    const auto last{SteadyClockNow()};
    std::error_code ec;
    const uintmax_t size{fs::file_size(dump_path, ec)};
    LogInfo("Dumped mempool: %.3fs to copy, %.3fs to dump, %d bytes dumped to file", SecondsBetween(start, mid),
            SecondsBetween(mid, last), ec ? 0 : size);
    return true;
}

} // namespace node
