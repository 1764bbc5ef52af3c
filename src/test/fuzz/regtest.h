// The regression-test network's parameters, made once, for targets that need
// a network's consensus rules or blocks. Safe to call from seed initializers.
#ifndef QUENTA_TEST_FUZZ_REGTEST_H
#define QUENTA_TEST_FUZZ_REGTEST_H

#include <kernel/chainparams.h>

#include <memory>

namespace fuzz {

inline const CChainParams& RegTestParams()
{
    static const std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    return *params;
}

} // namespace fuzz

#endif // QUENTA_TEST_FUZZ_REGTEST_H
