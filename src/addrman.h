// The table of known peer addresses, from which the node chooses whom to
// connect to, and which it keeps in "peers.dat" between runs.
//
// Stand-in until the peer-to-peer layer lands: it has the class's name and
// construction, reads and writes no file and knows no address.
//
// Thread-safety: holds no state; any thread may use it.
#ifndef QUENTA_ADDRMAN_H
#define QUENTA_ADDRMAN_H

#include <cstddef>
#include <cstdint>

class NetGroupManager;

class AddrMan
{
public:
    AddrMan(const NetGroupManager& /*netgroupman*/, bool /*deterministic*/, int32_t /*consistency_check_ratio*/) {}
    AddrMan(const AddrMan&) = delete;
    AddrMan& operator=(const AddrMan&) = delete;

    /** The number of known addresses. */
    size_t Size() const { return 0; }
};

#endif // QUENTA_ADDRMAN_H
