// Test helpers for network addresses: numeric addresses without any name
// lookup, and addresses of every network built from their BIP155 bytes.
#ifndef QUENTA_TEST_UTIL_NET_H
#define QUENTA_TEST_UTIL_NET_H

#include <netaddress.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace test {

/** A numeric IPv4 or IPv6 address ("1.2.3.4", "fe80::1"); fails the calling test for anything else. */
inline CNetAddr NumericAddr(const std::string& text, uint32_t scope_id = 0)
{
    in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return CNetAddr{v4};
    in6_addr v6;
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return CNetAddr{v6, scope_id};
    ADD_FAILURE() << "not a numeric address: " << text;
    return {};
}

/** The address a BIP155 entry (network id, bytes) reads as. */
inline CNetAddr AddrFromBIP155(uint8_t network_id, std::span<const uint8_t> bytes)
{
    DataStream s;
    s << network_id;
    WriteCompactSize(s, bytes.size());
    s.write(std::as_bytes(bytes));
    CNetAddr addr;
    s >> CNetAddr::V2(addr);
    return addr;
}

/** A CJDNS address from its 16 bytes given as an IPv6 text ("fc00::1"). */
inline CNetAddr CjdnsAddr(const std::string& text)
{
    in6_addr v6{};
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6), 1) << text;
    return AddrFromBIP155(6, std::span{reinterpret_cast<const uint8_t*>(&v6), 16});
}

/** An onion or I2P address from 32 bytes. */
inline CNetAddr OnionAddr(std::span<const uint8_t, 32> key) { return AddrFromBIP155(4, key); }
inline CNetAddr I2PAddr(std::span<const uint8_t, 32> bytes) { return AddrFromBIP155(5, bytes); }

} // namespace test

#endif // QUENTA_TEST_UTIL_NET_H
