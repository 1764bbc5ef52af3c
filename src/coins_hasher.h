// The 64-bit hash that keys the coins caches' hash tables by outpoint.
//
// A SipHash-like mix of the outpoint under a per-table salt: five rounds in
// all, with the 36 bytes of the outpoint entering every state word. It is not
// SipHash-2-4; its only job is to spread outpoints over buckets in a way an
// outsider who does not know the salt cannot aim at.
//
// Thread-safety: the state is fixed at construction; one hasher may be used
// from several threads at once.
#ifndef QUENTA_COINS_HASHER_H
#define QUENTA_COINS_HASHER_H

#include <primitives/transaction.h>

#include <cstdint>

class SaltedCoinsCacheHasher
{
public:
    /** Salts with two keys, each the first draw of a newly seeded fast random generator. */
    SaltedCoinsCacheHasher();
    /** Salts with the given keys. */
    SaltedCoinsCacheHasher(uint64_t k0, uint64_t k1);

    uint64_t operator()(const COutPoint& outpoint) const noexcept;

private:
    uint64_t m_v0, m_v1, m_v2, m_v3;
};

#endif // QUENTA_COINS_HASHER_H
