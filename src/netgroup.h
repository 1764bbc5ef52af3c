// Groups peer addresses into network groups, so that connections and stored
// addresses spread over many operators (by IP prefix, or by the autonomous
// system an optional asmap names).
//
// Stand-in until the peer-to-peer layer lands: it has the class's name and
// construction, classifies nothing and holds no map.
//
// Thread-safety: immutable after construction; any thread may use it.
#ifndef QUENTA_NETGROUP_H
#define QUENTA_NETGROUP_H

class NetGroupManager
{
public:
    NetGroupManager() = default;
    NetGroupManager(const NetGroupManager&) = delete;
    NetGroupManager& operator=(const NetGroupManager&) = delete;
};

#endif // QUENTA_NETGROUP_H
