// The peer layer's files in the network data directory: peers.dat (the whole
// address manager) and anchors.dat (the block-relay-only peers to reconnect to
// after a restart), each the chain's 4 message-start bytes, a body and the
// double SHA-256 of everything before it; and banlist.json (the ban map).
// All are written to a new temporary file, synced and renamed over the final
// name, so a crash never leaves a half-written file under that name.
//
// Thread-safety: the functions run on the calling thread; the address
// manager's own lock guards its body while it is written.
#ifndef QUENTA_ADDRDB_H
#define QUENTA_ADDRDB_H

#include <ban_record.h>
#include <protocol.h>
#include <util/fs.h>
#include <util/result.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class AddrMan;
class ArgsManager;
class FastRandomContext;
class NetGroupManager;

/** Writes `addrman` to peers.dat in the network data directory; false (logged) on failure, the old file intact. */
bool WritePeersFile(const ArgsManager& args, const AddrMan& addrman);

/**
 * Creates the address manager with the -checkaddrman and -test=addrman settings and loads peers.dat:
 * a missing file gives an empty manager and a new file; a too-new file is kept as peers.dat.bak and
 * replaced by a new one. Any other failure is returned as the corrupt-file message, the file untouched.
 */
util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args);

/** Writes the anchors file; a failure is logged only. */
void DumpAnchors(const fs::path& anchors_db_path, const std::vector<CAddress>& anchors);

/** The addresses of the anchors file, empty on any problem; the file is deleted in every case. */
std::vector<CAddress> ReadAnchors(const fs::path& anchors_db_path);

/** The temporary name "<prefix>.<4 lower-case hex digits>" a file is written under before its rename. */
std::string TempDBFileName(std::string_view prefix, uint16_t random_bits);

/** Creates and opens a new temporary file in `dir` under TempDBFileName with bits drawn from `rng`,
 *  drawing again while the name exists. Null when no file could be created; `temp_path` is the
 *  last name tried. */
FILE* CreateTempDBFile(const fs::path& dir, std::string_view prefix, FastRandomContext& rng, fs::path& temp_path);

/**
 * The ban list file "<base>.json", and "<base>.dat", an obsolete format that is never opened and
 * only reported when present. Has no lock of its own: the ban manager serialises its calls.
 */
class CBanDB
{
public:
    explicit CBanDB(fs::path ban_list_path);

    /** Replaces the file with `bans` under "banned_nets"; false (logged) on failure, the old file intact. */
    bool Write(const banmap_t& bans);
    /**
     * Adds the file's bans to `bans`. False when the file is missing, unreadable or malformed (logged,
     * except a missing file); records read before a malformed one may stay in `bans`.
     */
    bool Read(banmap_t& bans);
    /**
     * Moves an existing file that Read could not use to "<base>.json.bak" (replacing an older one), so
     * that the fresh list written next does not destroy the bans it may still hold.
     */
    void KeepUnreadable();

private:
    const fs::path m_banlist_dat;
    const fs::path m_banlist_json;
};

#endif // QUENTA_ADDRDB_H
