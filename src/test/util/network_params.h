// The parameter records of each network with default options, made once and
// kept for the whole process, for tests that need a network's constants
// without selecting it.
//
// Thread-safety: each record is built on first use (thread-safe static) and
// only read afterwards.
#ifndef QUENTA_TEST_UTIL_NETWORK_PARAMS_H
#define QUENTA_TEST_UTIL_NETWORK_PARAMS_H

#include <kernel/chainparams.h>

#include <memory>

namespace test {

inline const CChainParams& MainParams()
{
    static const std::unique_ptr<const CChainParams> params{CChainParams::MakeMainNet({})};
    return *params;
}

inline const CChainParams& TestParams()
{
    static const std::unique_ptr<const CChainParams> params{CChainParams::MakeTestNet({})};
    return *params;
}

inline const CChainParams& TestNet4Params()
{
    static const std::unique_ptr<const CChainParams> params{CChainParams::MakeTestNet4({})};
    return *params;
}

inline const CChainParams& SigNetParams()
{
    static const std::unique_ptr<const CChainParams> params{CChainParams::MakeSigNet({})};
    return *params;
}

inline const CChainParams& RegTestParams()
{
    static const std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    return *params;
}

} // namespace test

#endif // QUENTA_TEST_UTIL_NETWORK_PARAMS_H
