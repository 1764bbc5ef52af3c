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
// state is copied, never while writing.
#ifndef QUENTA_NODE_MEMPOOL_PERSIST_H
#define QUENTA_NODE_MEMPOOL_PERSIST_H

#include <util/fs.h>

#include <cstdint>

class ArgsManager;
class CTxMemPool;

namespace node {

/** The versions of the mempool file: plain, and obfuscated with a key of its own. */
inline constexpr uint64_t MEMPOOL_DUMP_VERSION_NO_XOR_KEY{1};
inline constexpr uint64_t MEMPOOL_DUMP_VERSION{2};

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

} // namespace node

#endif // QUENTA_NODE_MEMPOOL_PERSIST_H
