// The connection manager: listening sockets, outbound connection choice and
// the threads that move messages between the peers and the peer manager.
//
// Stand-in until the peer-to-peer layer lands: it has the class's name,
// construction and life cycle (start, interrupt, stop), opens no socket and
// starts no thread, so a node runs without peers.
//
// Thread-safety: holds no state; any thread may use it.
#ifndef QUENTA_NET_H
#define QUENTA_NET_H

#include <cstdint>

class AddrMan;
class CChainParams;
class CScheduler;
class NetGroupManager;

class CConnman
{
public:
    /** What start-up hands the manager when it starts it. */
    struct Options {
        /** Outbound byte budget per day (-maxuploadtarget); 0 for none. */
        uint64_t max_outbound_limit{0};
    };

    CConnman(AddrMan& /*addrman*/, const NetGroupManager& /*netgroupman*/, const CChainParams& /*params*/,
             bool /*network_active*/) {}
    CConnman(const CConnman&) = delete;
    CConnman& operator=(const CConnman&) = delete;

    /** Opens the listening sockets and starts the network threads; false after reporting a failure. */
    [[nodiscard]] bool Start(CScheduler& /*scheduler*/, const Options& /*options*/) { return true; }
    /** Cuts the network threads' waits short. */
    void Interrupt() {}
    /** Joins the network threads. */
    void StopThreads() {}
    /** Disconnects every peer and closes the listening sockets. */
    void StopNodes() {}
};

#endif // QUENTA_NET_H
