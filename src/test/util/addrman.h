// Direct access to an address manager's internals, for tests that check
// placement slot by slot and break managers on purpose, and helpers that
// build addresses for them.
//
// Thread-safety: none; tests use the accessors on one thread, without the
// manager's lock (CheckAddrman takes it).
#ifndef QUENTA_TEST_UTIL_ADDRMAN_H
#define QUENTA_TEST_UTIL_ADDRMAN_H

#include <addrman.h>
#include <addrman_impl.h>
#include <netaddress.h>
#include <netbase.h>
#include <protocol.h>

#include <cstdint>
#include <string>

struct AddrManTestAccess {
    static int CheckAddrman(AddrMan& a)
    {
        AddrManImpl& impl{*a.m_impl};
        LOCK(impl.m_mutex);
        return impl.CheckAddrman();
    }

    static uint256& Key(AddrMan& a) NO_THREAD_SAFETY_ANALYSIS { return a.m_impl->m_bucket_key; }
    static auto& MapInfo(AddrMan& a) NO_THREAD_SAFETY_ANALYSIS { return a.m_impl->mapInfo; }
    static auto& MapServiceId(AddrMan& a) NO_THREAD_SAFETY_ANALYSIS { return a.m_impl->mapServiceId; }
    static auto& RandomOrder(AddrMan& a) NO_THREAD_SAFETY_ANALYSIS { return a.m_impl->vRandom; }
    static auto& NewTable(AddrMan& a) NO_THREAD_SAFETY_ANALYSIS { return a.m_impl->vvNew; }
    static auto& TriedTable(AddrMan& a) NO_THREAD_SAFETY_ANALYSIS { return a.m_impl->vvTried; }
    static int32_t& NewCount(AddrMan& a) NO_THREAD_SAFETY_ANALYSIS { return a.m_impl->nNew; }
    static int32_t& TriedCount(AddrMan& a) NO_THREAD_SAFETY_ANALYSIS { return a.m_impl->nTried; }
    static auto& PerNetwork(AddrMan& a) NO_THREAD_SAFETY_ANALYSIS { return a.m_impl->m_per_network; }
    static auto& Collisions(AddrMan& a) NO_THREAD_SAFETY_ANALYSIS { return a.m_impl->m_collision_ids; }

    /** The entry of an endpoint and its id; nullptr when unknown. */
    static AddrInfo* Find(AddrMan& a, const CService& addr, nid_type* id = nullptr)
    {
        AddrManImpl& impl{*a.m_impl};
        LOCK(impl.m_mutex);
        return impl.FindEntry(addr, id);
    }

    static void ClearNew(AddrMan& a, int bucket, int position)
    {
        AddrManImpl& impl{*a.m_impl};
        LOCK(impl.m_mutex);
        impl.ClearNew(bucket, position);
    }

    static nid_type SlotId(AddrMan& a, bool tried, int bucket, int position)
    {
        AddrManImpl& impl{*a.m_impl};
        LOCK(impl.m_mutex);
        return impl.SlotId(tried, bucket, position);
    }
};

namespace test {

/** An endpoint from numeric text such as "1.2.3.4" or "2001:db8::1" and a port. */
inline CService MakeService(const std::string& ip, uint16_t port = 8333)
{
    return LookupNumericService(ip, port);
}

/** A CAddress of that endpoint with NODE_NONE, seen at `time`. */
inline CAddress MakeAddress(const std::string& ip, uint16_t port, NodeSeconds time)
{
    return CAddress{MakeService(ip, port), NODE_NONE, time};
}

} // namespace test

#endif // QUENTA_TEST_UTIL_ADDRMAN_H
