// The node's list of banned subnets, kept in "banlist.json" between runs, and
// its unpersisted set of discouraged addresses.
//
// A ban is an operator's timed exclusion of a subnet (a single address is the
// subnet with a full mask). Expired bans stop counting at once and leave the
// map at the next sweep, which every read of the whole list and every dump
// runs. Discouragement marks the address of a misbehaving peer in a
// generational Bloom filter: it has no expiry and no removal, the filter only
// forgets the oldest marks as newer ones arrive, and nothing of it is saved.
//
// Thread-safety: every member may be called from any thread. One lock guards
// the map, the dirty flag and the filter; the file is written outside it, so
// checks from network threads never wait for the disk. Concurrent dumps (of
// any ban manager of the process) are serialised by a process-wide lock taken
// before the ban lock. The ban-list-changed signal is always emitted with no
// lock of the ban manager held, so receivers may call back into it.
#ifndef QUENTA_BANMAN_H
#define QUENTA_BANMAN_H

#include <addrdb.h>
#include <ban_record.h>
#include <common/bloom.h>
#include <netaddress.h>
#include <sync.h>
#include <threadsafety.h>
#include <util/fs.h>

#include <cstdint>
#include <map>

struct NodeUiSignals;

class BanMan
{
public:
    /**
     * Loads the list from `ban_file` + ".json" and writes it back at once when loading failed or
     * dropped entries. `ui_signals` (may be null) gets the loading message and every change.
     */
    BanMan(fs::path ban_file, NodeUiSignals* ui_signals, int64_t default_ban_time);
    /** Writes the list once more when it changed. */
    ~BanMan();
    BanMan(const BanMan&) = delete;
    BanMan& operator=(const BanMan&) = delete;

    /**
     * Bans `sub_net` until now + the default duration when `ban_time_offset` is not positive,
     * else until now + the offset, or until the offset itself when `since_unix_epoch`. An existing
     * ban that ends at the same time or later is left as it is.
     */
    void Ban(const CSubNet& sub_net, int64_t ban_time_offset = 0, bool since_unix_epoch = false)
        EXCLUSIVE_LOCKS_REQUIRED(!m_banned_mutex, !g_dump_mutex);
    void Ban(const CNetAddr& address, int64_t ban_time_offset = 0, bool since_unix_epoch = false)
        EXCLUSIVE_LOCKS_REQUIRED(!m_banned_mutex, !g_dump_mutex);
    /** Removes exactly this subnet's ban (a wider one containing it stays); false when there was none. */
    bool Unban(const CSubNet& sub_net) EXCLUSIVE_LOCKS_REQUIRED(!m_banned_mutex, !g_dump_mutex);
    bool Unban(const CNetAddr& address) EXCLUSIVE_LOCKS_REQUIRED(!m_banned_mutex, !g_dump_mutex);
    void ClearAllBans() EXCLUSIVE_LOCKS_REQUIRED(!m_banned_mutex, !g_dump_mutex);

    /** Whether an unexpired ban's subnet contains the address. */
    bool IsBanned(const CNetAddr& address) const EXCLUSIVE_LOCKS_REQUIRED(!m_banned_mutex);
    /** Whether exactly this subnet has an unexpired ban. */
    bool IsBanned(const CSubNet& sub_net) const EXCLUSIVE_LOCKS_REQUIRED(!m_banned_mutex);

    /** Marks the address (its port ignored) of a misbehaving peer. */
    void MarkDiscouraged(const CNetAddr& address) EXCLUSIVE_LOCKS_REQUIRED(!m_banned_mutex);
    /** Whether the address was marked and not yet forgotten. */
    bool IsAddressDiscouraged(const CNetAddr& address) const EXCLUSIVE_LOCKS_REQUIRED(!m_banned_mutex);

    /** Replaces `bans` by the bans left after a sweep. */
    void GetBanned(banmap_t& bans) EXCLUSIVE_LOCKS_REQUIRED(!m_banned_mutex);
    /** Sweeps and writes the list when it changed since the last successful write. */
    void DumpBanlist() EXCLUSIVE_LOCKS_REQUIRED(!m_banned_mutex, !g_dump_mutex);

    /** Serialises dumps of every ban manager of the process; taken before the ban lock. */
    static Mutex g_dump_mutex;

private:
    void LoadBanlist() EXCLUSIVE_LOCKS_REQUIRED(!m_banned_mutex);
    /** Removes expired and invalid bans; true when it removed any. The caller notifies after unlocking. */
    bool SweepBanned() EXCLUSIVE_LOCKS_REQUIRED(m_banned_mutex);
    void NotifyBanListChanged() const EXCLUSIVE_LOCKS_REQUIRED(!m_banned_mutex);

    mutable Mutex m_banned_mutex;
    banmap_t m_banned GUARDED_BY(m_banned_mutex);
    bool m_is_dirty GUARDED_BY(m_banned_mutex){false};
    NodeUiSignals* const m_ui_signals;
    CBanDB m_ban_db;
    const int64_t m_default_ban_time;
    CGenerationalBloomFilter m_discouraged GUARDED_BY(m_banned_mutex){50000, 0.000001};
};

#endif // QUENTA_BANMAN_H
