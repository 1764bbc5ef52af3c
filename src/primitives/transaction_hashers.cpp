#include <primitives/transaction_hashers.h>

#include <random.h>

namespace {

PresaltedSipHasher FreshSipHasher()
{
    FastRandomContext rng;
    const uint64_t k0{rng.Next64()};
    const uint64_t k1{rng.Next64()};
    return PresaltedSipHasher{k0, k1};
}

} // namespace

SaltedTxidHasher::SaltedTxidHasher() : m_hasher{FreshSipHasher()} {}

SaltedWtxidHasher::SaltedWtxidHasher() : m_hasher{FreshSipHasher()} {}

SaltedOutpointHasher::SaltedOutpointHasher() : m_hasher{FreshSipHasher()} {}
