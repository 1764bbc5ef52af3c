// Hash functions for hash tables keyed by transaction ids or outpoints.
//
// Each hasher draws its own SipHash key when it is made, so an outsider who
// picks ids cannot aim them at one bucket. Hashing ids is cheap: they are
// already uniform, and the key state is prepared once.
//
// Thread-safety: the key is fixed at construction; one hasher may be used
// from several threads at once.
#ifndef QUENTA_PRIMITIVES_TRANSACTION_HASHERS_H
#define QUENTA_PRIMITIVES_TRANSACTION_HASHERS_H

#include <crypto/siphash.h>
#include <primitives/transaction.h>

#include <cstddef>

/** SipHash-2-4 of a transaction id under a fresh key. */
class SaltedTxidHasher
{
public:
    SaltedTxidHasher();
    size_t operator()(const Txid& txid) const { return m_hasher.Hash256(txid.ToUint256()); }

private:
    PresaltedSipHasher m_hasher;
};

/** SipHash-2-4 of a witness transaction id under a fresh key. */
class SaltedWtxidHasher
{
public:
    SaltedWtxidHasher();
    size_t operator()(const Wtxid& wtxid) const { return m_hasher.Hash256(wtxid.ToUint256()); }

private:
    PresaltedSipHasher m_hasher;
};

/** SipHash-2-4 of an outpoint's txid followed by its index, under a fresh key. */
class SaltedOutpointHasher
{
public:
    SaltedOutpointHasher();
    size_t operator()(const COutPoint& outpoint) const
    {
        return SipHashUint256Extra(m_hasher, outpoint.hash.ToUint256(), outpoint.n);
    }

private:
    PresaltedSipHasher m_hasher;
};

#endif // QUENTA_PRIMITIVES_TRANSACTION_HASHERS_H
