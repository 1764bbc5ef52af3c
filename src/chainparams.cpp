#include <chainparams.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <deploymentinfo.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
std::unique_ptr<const CChainParams> globalChainParams;
} // namespace

void HandleDeploymentArgs(const ArgsManager& args, CChainParams::DeploymentOptions& options)
{
    for (const std::string& arg : args.GetOptionValues("-testactivationheight")) {
        const auto found{arg.find('@')};
        if (found == std::string::npos) {
            throw std::runtime_error(strprintf("Invalid format (%s) for -testactivationheight=name@height.", arg));
        }
        const auto height{ParseIntegerText<int32_t>(std::string_view{arg}.substr(found + 1))};
        if (!height || *height < 0 || *height >= std::numeric_limits<int32_t>::max()) {
            throw std::runtime_error(strprintf("Invalid height value (%s) for -testactivationheight=name@height.", arg));
        }
        const auto deployment{BuriedDeploymentFromName(std::string_view{arg}.substr(0, found))};
        if (!deployment) {
            throw std::runtime_error(strprintf("Invalid name (%s) for -testactivationheight=name@height.", arg));
        }
        options.height_overrides[*deployment] = *height;
    }

    for (const std::string& arg : args.GetOptionValues("-vbparams")) {
        const std::vector<std::string> parts{SplitString(arg, ':')};
        if (parts.size() != 3 && parts.size() != 4) {
            throw std::runtime_error("Version bits parameters malformed, expecting deployment:start:end[:min_activation_height]");
        }
        const auto start_time{ParseIntegerText<int64_t>(parts[1])};
        if (!start_time) throw std::runtime_error(strprintf("Invalid nStartTime (%s)", parts[1]));
        const auto timeout{ParseIntegerText<int64_t>(parts[2])};
        if (!timeout) throw std::runtime_error(strprintf("Invalid nTimeout (%s)", parts[2]));
        int64_t min_activation_height{0};
        if (parts.size() == 4) {
            const auto parsed{ParseIntegerText<int64_t>(parts[3])};
            if (!parsed) throw std::runtime_error(strprintf("Invalid min_activation_height (%s)", parts[3]));
            min_activation_height = *parsed;
        }
        std::optional<Consensus::DeploymentPos> position;
        for (int pos = 0; pos < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++pos) {
            if (parts[0] == VersionBitsDeploymentNames[pos].name) {
                position = static_cast<Consensus::DeploymentPos>(pos);
                break;
            }
        }
        if (!position) throw std::runtime_error(strprintf("Invalid deployment (%s)", parts[0]));
        // The field holds 32 bits; a larger request saturates instead of wrapping into a small height.
        const int stored_height{static_cast<int>(std::clamp<int64_t>(min_activation_height, std::numeric_limits<int>::min(),
                                                                     std::numeric_limits<int>::max()))};
        options.version_bits_overrides[*position] = CChainParams::VersionBitsOverride{
            .start_time = *start_time,
            .timeout = *timeout,
            .min_activation_height = stored_height,
        };
        LogInfo("Setting version bits activation parameters for %s to start=%ld, timeout=%ld, min_activation_height=%d",
                parts[0], *start_time, *timeout, stored_height);
    }
}

void ReadRegressionTestOptions(const ArgsManager& args, CChainParams::RegressionTestOptions& options)
{
    if (const auto fastprune{args.GetOptionalBool("-fastprune")}) options.fastprune = *fastprune;
    if (args.HasTestOption("bip94")) options.bip94 = true;
    HandleDeploymentArgs(args, options);
}

void ReadSigNetOptions(const ArgsManager& args, CChainParams::SigNetOptions& options)
{
    const std::vector<std::string> seed_hosts{args.GetOptionValues("-signetseednode")};
    if (!seed_hosts.empty()) options.seed_hosts = seed_hosts;
    const std::vector<std::string> challenge{args.GetOptionValues("-signetchallenge")};
    if (!challenge.empty()) {
        if (challenge.size() != 1) throw std::runtime_error("-signetchallenge cannot be multiple values.");
        const auto bytes{ParseHexBytes(challenge[0])};
        if (!bytes) throw std::runtime_error(strprintf("-signetchallenge must be hex, not '%s'.", challenge[0]));
        options.challenge_bytes = *bytes;
    }
    HandleDeploymentArgs(args, options);
}

std::unique_ptr<const CChainParams> MakeChainParams(const ArgsManager& args, ChainType chain)
{
    const auto deployment_options{[&] {
        CChainParams::DeploymentOptions opts;
        HandleDeploymentArgs(args, opts);
        return opts;
    }};
    switch (chain) {
    case ChainType::CHAIN_MAIN: return CChainParams::MakeMainNet(deployment_options());
    case ChainType::CHAIN_TEST: return CChainParams::MakeTestNet(deployment_options());
    case ChainType::CHAIN_TESTNET4: return CChainParams::MakeTestNet4(deployment_options());
    case ChainType::CHAIN_SIGNET: {
        CChainParams::SigNetOptions opts;
        ReadSigNetOptions(args, opts);
        return CChainParams::MakeSigNet(opts);
    }
    case ChainType::CHAIN_REGTEST: {
        CChainParams::RegressionTestOptions opts;
        ReadRegressionTestOptions(args, opts);
        return CChainParams::MakeRegTest(opts);
    }
    }
    Assert(false);
    return nullptr;
}

void SelectChainParams(ChainType chain)
{
    SelectBaseChainParams(chain);
    // Build first: on an error the previous record stays selected.
    auto params{MakeChainParams(g_option_registry, chain)};
    globalChainParams.swap(params);
}

const CChainParams& CurrentChainParams()
{
    Assert(globalChainParams);
    return *globalChainParams;
}
