// Groups peer addresses into network groups, so that connections and stored
// addresses spread over many operators. Without an AS map a group is a
// per-network prefix of the address; with one, IPv4 and IPv6 addresses are
// grouped by the autonomous system that announces them.
//
// A group is a short byte string: the first byte is a `Network` value, the
// rest depends on the rule that applied (see GetGroup).
//
// Thread-safety: immutable after construction; any thread may use it without
// a lock.
#ifndef QUENTA_NETGROUP_H
#define QUENTA_NETGROUP_H

#include <netaddress.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class NetGroupManager
{
public:
    /**
     * `asmap` is the map in use (empty for none); it views either data that
     * outlives the manager (a map compiled into the program) or exactly the
     * bytes of `loaded_asmap`, which the manager then owns. A caller passes
     * one of: nothing; a view of long-lived data and no bytes; a view of the
     * loaded bytes and those bytes. The map must have passed the validity
     * check for 128 input bits.
     */
    NetGroupManager(std::span<const std::byte> asmap, std::vector<std::byte> loaded_asmap);
    NetGroupManager(const NetGroupManager&) = delete;
    NetGroupManager& operator=(const NetGroupManager&) = delete;

    /** The map's SHA-256, or 32 zero bytes without a map. */
    uint256 GetAsmapVersion() const { return m_asmap_version; }

    bool UsingASMap() const { return !m_asmap.empty(); }

    /** The AS number announcing an IPv4 or IPv6 address; 0 when unmapped, for other networks or without a map. */
    uint32_t GetMappedAS(const CNetAddr& address) const;

    /** The address's network group. */
    std::vector<unsigned char> GetGroup(const CNetAddr& address) const;

    /** Logs how many of the addresses the map covers and by how many AS numbers. */
    void ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addresses) const;

private:
    std::span<const std::byte> m_asmap;
    std::vector<std::byte> m_loaded_asmap;
    uint256 m_asmap_version;
};

#endif // QUENTA_NETGROUP_H
