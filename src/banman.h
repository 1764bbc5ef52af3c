// The node's list of banned and discouraged peers, kept in "banlist.json"
// between runs.
//
// Stand-in until the peer-to-peer layer lands: it has the class's name,
// construction and periodic write, reads and writes nothing and bans no one.
// Its queries and the discouragement mark are virtual so that tests can put a
// ban list behind them and record what is marked.
//
// Thread-safety: holds no state; any thread may use it.
#ifndef QUENTA_BANMAN_H
#define QUENTA_BANMAN_H

#include <netaddress.h>
#include <util/fs.h>

#include <cstdint>

class BanMan
{
public:
    BanMan(const fs::path& /*ban_file*/, int64_t /*default_ban_time*/) {}
    virtual ~BanMan() = default;
    BanMan(const BanMan&) = delete;
    BanMan& operator=(const BanMan&) = delete;

    /** Whether a ban covers the address. */
    virtual bool IsBanned(const CNetAddr& /*address*/) const { return false; }
    /** Whether the address misbehaved recently. */
    virtual bool IsAddressDiscouraged(const CNetAddr& /*address*/) const { return false; }

    /** Writes the ban list when it changed; there is nothing to write. */
    void DumpBanlist() {}
    /** Marks the address of a misbehaving peer; the stand-in forgets it. */
    virtual void MarkDiscouraged(const CNetAddr& /*address*/) {}
};

#endif // QUENTA_BANMAN_H
