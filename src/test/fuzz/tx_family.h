// Fuzz helpers for targets that run streams of operations over transactions:
// transactions spending each other's outputs (so that parents, children and
// conflicts exist), and long varied seeds that start the mutations from
// streams of many operations.
//
// Thread-safety: plain functions.
#ifndef QUENTA_TEST_FUZZ_TX_FAMILY_H
#define QUENTA_TEST_FUZZ_TX_FAMILY_H

#include <primitives/transaction.h>
#include <test/fuzz/data_provider.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

/**
 * A transaction with up to `max_inputs` inputs, each spending one of the
 * first four outputs of a `known` transaction or of an unknown one, and a
 * witness item of up to `max_witness_bytes` bytes per input (none when 0 is
 * drawn). `counter` gives each transaction a distinct lock time.
 */
inline CTransactionRef ConsumeFamilyTx(DataProvider& provider, const std::vector<CTransactionRef>& known, uint32_t& counter,
                                       size_t max_inputs, size_t max_witness_bytes)
{
    CMutableTransaction mtx;
    const size_t inputs{provider.ConsumeIntegralInRange<size_t>(1, max_inputs)};
    for (size_t i{0}; i < inputs; ++i) {
        Txid parent;
        if (!known.empty() && provider.ConsumeBool()) {
            parent = provider.PickValue(std::span<const CTransactionRef>{known})->GetHash();
        } else {
            uint256 hash;
            hash.data()[0] = provider.ConsumeIntegral<uint8_t>();
            parent = Txid::FromUint256(hash);
        }
        mtx.vin.emplace_back(parent, provider.ConsumeIntegralInRange<uint32_t>(0, 3));
        const size_t witness_bytes{provider.ConsumeIntegralInRange<size_t>(0, max_witness_bytes)};
        if (witness_bytes > 0) mtx.vin.back().scriptWitness.stack = {std::vector<unsigned char>(witness_bytes)};
    }
    mtx.vout.resize(provider.ConsumeIntegralInRange<size_t>(1, 4));
    mtx.nLockTime = ++counter;
    return MakeTransactionRef(std::move(mtx));
}

/** 2000 pseudo-random bytes from `state`. */
inline std::string OperationSeed(uint32_t state)
{
    std::string seed(2000, '\0');
    for (char& c : seed) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 16);
    }
    return seed;
}

} // namespace fuzz

#endif // QUENTA_TEST_FUZZ_TX_FAMILY_H
