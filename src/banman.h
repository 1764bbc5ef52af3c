// The node's list of banned and discouraged peers, kept in "banlist.json"
// between runs.
//
// Stand-in until the peer-to-peer layer lands: it has the class's name,
// construction and periodic write, and reads and writes nothing.
//
// Thread-safety: holds no state; any thread may use it.
#ifndef QUENTA_BANMAN_H
#define QUENTA_BANMAN_H

#include <util/fs.h>

#include <cstdint>

class BanMan
{
public:
    BanMan(const fs::path& /*ban_file*/, int64_t /*default_ban_time*/) {}
    BanMan(const BanMan&) = delete;
    BanMan& operator=(const BanMan&) = delete;

    /** Writes the ban list when it changed; there is nothing to write. */
    void DumpBanlist() {}
};

#endif // QUENTA_BANMAN_H
