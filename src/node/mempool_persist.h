// The mempool file, mempool.dat in the network data directory: every pool
// transaction with its entry time and prioritisation (parents before
// children), the prioritisations of transactions not in the pool, and the
// transactions still waiting for their first announcement. Version 2 files
// carry a fresh 8-byte key and store every byte after it XORed with the key,
// so that no other tool acts on recognisable transaction bytes; version 1
// files are plain. Both are read.
//
// The file is only ever replaced whole: a dump writes "<file>.new", syncs it
// and renames it over the file, so a failed or interrupted dump leaves the
// previous file intact.
//
// Thread-safety: dumps are serialized by one process-wide lock, which is
// never held together with cs_main; the pool lock is held only while its
// state is copied, never while writing. A load takes cs_main around each
// single acceptance only, so blocks and peers keep being served meanwhile.
#ifndef QUENTA_NODE_MEMPOOL_PERSIST_H
#define QUENTA_NODE_MEMPOOL_PERSIST_H

#include <kernel/cs_main.h>
#include <threadsafety.h>
#include <util/fs.h>

#include <cstdint>

class ArgsManager;
class CTxMemPool;
class Chainstate;

namespace node {

/** The versions of the mempool file: plain, and obfuscated with a key of its own. */
inline constexpr uint64_t MEMPOOL_DUMP_VERSION_NO_XOR_KEY{1};
inline constexpr uint64_t MEMPOOL_DUMP_VERSION{2};

/** How a mempool file is imported; the defaults are those of start-up. */
struct ImportMempoolOptions {
    fsbridge::FopenFn open_file{OpenCFile};
    /** Give every transaction the current time instead of its stored entry time. */
    bool reset_entry_times{false};
    bool apply_fee_deltas{true};
    bool restore_unbroadcast{true};
};

/** <network data directory>/mempool.dat */
fs::path MempoolFilePath(const ArgsManager& argsman);

/** "-persistmempool", on by default. */
bool PersistMempoolEnabled(const ArgsManager& argsman);

/**
 * Writes the pool to `dump_path` through "<dump_path>.new", in version 1 when
 * the pool's options ask for it, else version 2. Unless `skip_commit`, the
 * new file is synced before the rename. False, with a log line, when any
 * step fails; the previous file is then left as it was.
 */
[[nodiscard]] bool DumpMempool(const CTxMemPool& pool, const fs::path& dump_path, fsbridge::FopenFn open_file = OpenCFile,
                               bool skip_commit = false);

/**
 * Submits the transactions of the file at `load_path` to the pool one by one
 * through mempool acceptance (parents first, as they were written), each
 * under cs_main of its own, skipping those older than the pool's expiry;
 * then re-applies the stored prioritisations and the unbroadcast set. True
 * when the whole file was read; false for an empty path, an unopenable,
 * unknown, cut or malformed file, or a shutdown request. Transactions
 * accepted before a failure stay in the pool. Must not be called with
 * cs_main held.
 */
[[nodiscard]] bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, Chainstate& active_chainstate,
                               ImportMempoolOptions&& opts) LOCKS_EXCLUDED(::cs_main);

} // namespace node

#endif // QUENTA_NODE_MEMPOOL_PERSIST_H
