#include <node/mempool_persist.h>

#include <common/args.h>
#include <init/option_defaults.h>
#include <logging.h>
#include <mempool_accept.h>
#include <primitives/transaction.h>
#include <random.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/fs_helpers.h>
#include <util/obfuscation.h>
#include <util/signalinterrupt.h>
#include <util/syserror.h>
#include <util/threadpool.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace node {

namespace {

/** Records serialized by one task: large enough to make a task worth its hand-over. */
constexpr size_t RECORDS_PER_SLICE{4096};
/** Serializing threads at most; each mostly waits for transactions to arrive from memory. */
constexpr unsigned MAX_DUMP_THREADS{8};
/** Slices serialized ahead of the one being written, per thread: bounds the memory held. */
constexpr size_t SLICES_AHEAD_PER_THREAD{2};

double SecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

/**
 * Writes the records of `infos` (after their count) in order, releasing
 * their transactions. The pool's transactions lie scattered over the heap,
 * so serializing them waits on memory far longer than the write itself:
 * slices are serialized on several threads while the calling thread writes
 * the finished ones, each obfuscated by the file (through its position) as
 * it is written.
 */
void WriteRecords(AutoFile& file, std::vector<MempoolTxInfo>& infos)
{
    const size_t slice_count{(infos.size() + RECORDS_PER_SLICE - 1) / RECORDS_PER_SLICE};
    std::vector<DataStream> slices(slice_count);
    const auto serialize_slice = [&infos, &slices](size_t slice) {
        const size_t begin{slice * RECORDS_PER_SLICE};
        const size_t end{std::min(infos.size(), begin + RECORDS_PER_SLICE)};
        DataStream& out{slices[slice]};
        size_t estimate{0};
        for (size_t i{begin}; i < end; ++i) estimate += 2 * static_cast<size_t>(infos[i].vsize) + 16;
        out.reserve(estimate);
        for (size_t i{begin}; i < end; ++i) {
            out << TX_WITH_WITNESS(*infos[i].tx) << int64_t{infos[i].time} << int64_t{infos[i].fee_delta};
            // Let go while the transaction is still in this thread's cache.
            infos[i].tx.reset();
        }
    };

    DataStream count;
    count << uint64_t{infos.size()};
    file.write_buffer(std::span{count.data(), count.size()});
    if (slice_count == 0) return;

    ThreadPool pool{"dumpmempool"};
    const unsigned threads{std::clamp(std::thread::hardware_concurrency(), 1U, MAX_DUMP_THREADS)};
    pool.Start(static_cast<int>(std::min<size_t>(threads, slice_count)));
    std::vector<std::future<void>> done;
    const auto submit = [&](size_t slice) {
        auto submitted{pool.Submit([&serialize_slice, slice] { serialize_slice(slice); })};
        if (!submitted) throw std::runtime_error("Could not start the serialization of the mempool");
        done.push_back(std::move(*submitted));
    };
    const size_t ahead{threads * SLICES_AHEAD_PER_THREAD};
    for (size_t slice{0}; slice < std::min(ahead, slice_count); ++slice) submit(slice);
    for (size_t slice{0}; slice < slice_count; ++slice) {
        done[slice].get();
        if (slice + ahead < slice_count) submit(slice + ahead);
        DataStream written{std::move(slices[slice])};
        file.write_buffer(std::span{written.data(), written.size()});
    }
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
        // Prioritisations of pool transactions travel in their records.
        for (const CTxMemPool::FeeDeltaInfo& delta : pool.ListFeeDeltas()) {
            if (!delta.in_mempool) deltas.emplace(delta.txid, delta.delta);
        }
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
        LogInfo("Writing %u mempool transactions to file...", infos.size());
        WriteRecords(file, infos);
        {
            FileWriteBuffer out{file};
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

bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, Chainstate& active_chainstate, ImportMempoolOptions&& opts)
{
    if (load_path.empty()) return false;
    AutoFile file{opts.open_file(load_path, "rb")};
    if (file.IsNull()) {
        LogInfo("Failed to open mempool file. Continuing anyway.");
        return false;
    }

    int64_t succeeded{0};
    int64_t failed{0};
    int64_t expired{0};
    int64_t already_there{0};
    int64_t unbroadcast{0};
    const auto now{NodeClockNow()};
    const int64_t now_s{std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()};
    const int64_t expiry_cutoff{
        std::chrono::duration_cast<std::chrono::seconds>((now - pool.m_opts.mempool_expiry).time_since_epoch()).count()};
    try {
        uint64_t version;
        file >> version;
        if (version == MEMPOOL_DUMP_VERSION) {
            Obfuscation obfuscation;
            file >> obfuscation;
            file.SetObfuscation(obfuscation);
        } else if (version != MEMPOOL_DUMP_VERSION_NO_XOR_KEY) {
            LogInfo("Mempool file %s has unknown version %u. Continuing anyway.", PathToString(load_path), version);
            return false;
        }
        uint64_t count;
        file >> count;
        LogInfo("Loading %u mempool transactions from file...", count);
        int last_step{0};
        for (uint64_t i{0}; i < count; ++i) {
            const int pct{static_cast<int>(static_cast<double>(i) * 100.0 / static_cast<double>(count))};
            if (pct / 10 > last_step) {
                last_step = pct / 10;
                LogInfo("Progress loading mempool transactions from file: %d%% (tried %u, %u remaining)", pct, i, count - i);
            }
            CMutableTransaction mtx;
            int64_t time;
            int64_t fee_delta;
            file >> TX_WITH_WITNESS(mtx) >> time >> fee_delta;
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            if (opts.reset_entry_times) time = now_s;
            if (fee_delta != 0 && opts.apply_fee_deltas) pool.PrioritiseTransaction(tx->GetHash(), fee_delta);
            if (time > expiry_cutoff) {
                LOCK(::cs_main);
                const MempoolAcceptResult result{AcceptToMemoryPool(active_chainstate, tx, time, /*bypass_limits=*/false,
                                                                    /*test_accept=*/false)};
                if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
                    ++succeeded;
                } else if (pool.exists(tx->GetHash())) {
                    ++already_there;
                } else {
                    ++failed;
                }
            } else {
                ++expired;
            }
            if (active_chainstate.m_chainman.m_interrupt) return false;
        }
        std::map<Txid, CAmount> deltas;
        file >> deltas;
        if (opts.apply_fee_deltas) {
            for (const auto& [txid, delta] : deltas) pool.PrioritiseTransaction(txid, delta);
        }
        std::set<Txid> unbroadcast_txids;
        file >> unbroadcast_txids;
        if (opts.restore_unbroadcast) {
            unbroadcast = static_cast<int64_t>(unbroadcast_txids.size());
            for (const Txid& txid : unbroadcast_txids) pool.AddUnbroadcastTx(txid);
        }
    } catch (const std::exception& e) {
        LogInfo("Failed to deserialize mempool data on file: %s. Continuing anyway.", e.what());
        return false;
    }
    LogInfo("Imported mempool transactions from file: %i succeeded, %i failed, %i expired, %i already there, %i waiting for initial broadcast",
            succeeded, failed, expired, already_there, unbroadcast);
    return true;
}

} // namespace node
