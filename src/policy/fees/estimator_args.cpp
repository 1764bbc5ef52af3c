#include <policy/fees/estimator_args.h>

#include <common/args.h>
#include <logging.h>

#include <system_error>

namespace {

constexpr const char* FEE_ESTIMATES_DIR{"fees"};

} // namespace

fs::path BlockPolicyEstimatesFilePath(const ArgsManager& args)
{
    return args.GetNetDataDir() / FEE_ESTIMATES_DIR / "block_policy_estimates.dat";
}

fs::path MempoolPolicyEstimatorFilePath(const ArgsManager& args)
{
    return args.GetNetDataDir() / FEE_ESTIMATES_DIR / "mempool_policy_estimator.dat";
}

void MaybeMigrateLegacyFeeEstimates(const ArgsManager& args)
{
    const fs::path legacy{args.GetNetDataDir() / "fee_estimates.dat"};
    const fs::path target{BlockPolicyEstimatesFilePath(args)};
    std::error_code ec;
    if (!fs::exists(legacy, ec)) return;

    if (fs::exists(target, ec)) {
        if (!fs::remove(legacy, ec) || ec) {
            LogWarning("Failed to remove legacy fee estimates file %s: %s. Continuing anyway.", PathToString(legacy), ec.message());
        } else {
            LogInfo("Removed legacy fee estimates file %s.", PathToString(legacy));
        }
        return;
    }

    const fs::path dir{target.parent_path()};
    fs::create_directories(dir, ec);
    if (ec) {
        LogWarning("Failed to create block policy fee estimates directory %s: %s. Continuing without migration.",
                   PathToString(dir), ec.message());
        return;
    }
    fs::rename(legacy, target, ec);
    if (ec) {
        LogWarning("Failed to migrate fee estimates from %s to %s: %s. Continuing with fresh estimates.",
                   PathToString(legacy), PathToString(target), ec.message());
        return;
    }
    LogInfo("Migrated fee estimates from %s to %s.", PathToString(legacy), PathToString(target));
}
