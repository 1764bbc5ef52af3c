#include <node/mempool_args.h>

#include <common/args.h>
#include <common/messages.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <logging.h>
#include <policy/feerate.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/moneystr.h>
#include <util/translation.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace node {
namespace {

constexpr int64_t INT64_MAX_VALUE{std::numeric_limits<int64_t>::max()};
constexpr int64_t INT64_MIN_VALUE{std::numeric_limits<int64_t>::min()};

/** The message for a number that its field cannot hold; `name` is the option without its dash. */
util::Error OutOfRange(std::string_view name, int64_t value, int64_t min, int64_t max)
{
    return util::Error{Untranslated(strprintf("-%s=%d is out of range: it must be between %d and %d", name, value, min, max))};
}

/**
 * The fee rate of an amount option given per 1000 virtual bytes, if the
 * option is set; an error when its text is not an amount.
 */
util::Result<std::optional<CFeeRate>> ReadFeeRate(const ArgsManager& argsman, const std::string& name)
{
    const std::optional<std::string> text{argsman.GetOptionalString("-" + name)};
    if (!text) return std::optional<CFeeRate>{};
    const std::optional<CAmount> amount{ParseAmountText(*text)};
    if (!amount) return util::Error{InvalidAmountMessage(name, *text)};
    return std::optional<CFeeRate>{CFeeRate{*amount}};
}

} // namespace

util::Result<void> ApplyArgsManOptions(const ArgsManager& argsman, const CChainParams& chainparams,
                                       kernel::MemPoolOptions& mempool_opts)
{
    const int64_t check_interval{argsman.GetIntOption<int64_t>("-checkmempool", mempool_opts.check_interval)};
    constexpr int64_t check_min{std::numeric_limits<int32_t>::min()}, check_max{std::numeric_limits<int32_t>::max()};
    if (check_interval < check_min || check_interval > check_max) {
        return OutOfRange("checkmempool", check_interval, check_min, check_max);
    }
    mempool_opts.check_interval = static_cast<int32_t>(check_interval);

    // Negative sizes pass through: the pool's own size check reports them.
    if (const std::optional<int64_t> megabytes{argsman.GetOptionalInt<int64_t>("-maxmempool")}) {
        constexpr int64_t mb_min{INT64_MIN_VALUE / 1'000'000}, mb_max{INT64_MAX_VALUE / 1'000'000};
        if (*megabytes < mb_min || *megabytes > mb_max) return OutOfRange("maxmempool", *megabytes, mb_min, mb_max);
        mempool_opts.size_limit_bytes = *megabytes * 1'000'000;
    }

    // A negative age would put the expiry cut-off in the future and expire every transaction.
    if (const std::optional<int64_t> hours{argsman.GetOptionalInt<int64_t>("-mempoolexpiry")}) {
        constexpr int64_t hours_max{INT64_MAX_VALUE / 3600};
        if (*hours < 0 || *hours > hours_max) return OutOfRange("mempoolexpiry", *hours, 0, hours_max);
        mempool_opts.mempool_expiry = std::chrono::hours{*hours};
    }

    auto incremental{ReadFeeRate(argsman, "incrementalrelayfee")};
    if (!incremental) return util::Error{incremental.error()};
    if (*incremental) mempool_opts.incremental_relay_fee = **incremental;

    auto min_relay{ReadFeeRate(argsman, "minrelaytxfee")};
    if (!min_relay) return util::Error{min_relay.error()};
    if (*min_relay) {
        mempool_opts.min_relay_tx_fee = **min_relay;
    } else if (mempool_opts.incremental_relay_fee > mempool_opts.min_relay_tx_fee) {
        // Relaying below the cost of relay makes no sense, unless the user asked for it explicitly.
        mempool_opts.min_relay_tx_fee = mempool_opts.incremental_relay_fee;
        LogInfo("Increasing minrelaytxfee to %s to match incrementalrelayfee", mempool_opts.min_relay_tx_fee.ToString());
    }

    auto dust{ReadFeeRate(argsman, "dustrelayfee")};
    if (!dust) return util::Error{dust.error()};
    if (*dust) mempool_opts.dust_relay_fee = **dust;

    mempool_opts.permit_bare_multisig = argsman.GetBoolOption("-permitbaremultisig", DEFAULT_PERMIT_BAREMULTISIG);

    if (argsman.GetBoolOption("-datacarrier", DEFAULT_ACCEPT_DATACARRIER)) {
        const int64_t size{argsman.GetIntOption<int64_t>("-datacarriersize", MAX_OP_RETURN_RELAY)};
        constexpr int64_t size_max{std::numeric_limits<uint32_t>::max()};
        if (size < 0 || size > size_max) return OutOfRange("datacarriersize", size, 0, size_max);
        mempool_opts.max_datacarrier_size = static_cast<uint32_t>(size);
    } else {
        mempool_opts.max_datacarrier_size.reset();
    }

    mempool_opts.standard_only = !argsman.GetBoolOption("-acceptnonstdtxn", kernel::DEFAULT_ACCEPT_NON_STD_TXN);
    if (!mempool_opts.standard_only && chainparams.GetChainType() == ChainType::CHAIN_MAIN) {
        return util::Error{Untranslated(strprintf("acceptnonstdtxn is not currently supported for %s chain",
                                                  ChainTypeName(ChainType::CHAIN_MAIN)))};
    }

    mempool_opts.persist_mempool_v1 = argsman.GetBoolOption("-persistmempoolv1", mempool_opts.persist_mempool_v1);

    kernel::MemPoolClusterLimits& limits{mempool_opts.cluster_limits};
    const int64_t cluster_count{argsman.GetIntOption<int64_t>("-limitclustercount", limits.max_cluster_count)};
    if (cluster_count < 0 || cluster_count > kernel::CLUSTER_COUNT_CEILING) {
        return util::Error{Untranslated(strprintf("limitclustercount must be less than or equal to %d", kernel::CLUSTER_COUNT_CEILING))};
    }
    limits.max_cluster_count = static_cast<uint32_t>(cluster_count);

    // The pool scales the limit to weight (x 4) and its memory floor (x 40): both must stay in range.
    if (const std::optional<int64_t> kvbytes{argsman.GetOptionalInt<int64_t>("-limitclustersize")}) {
        constexpr int64_t kvb_max{INT64_MAX_VALUE / 40 / 1000};
        if (*kvbytes <= 0 || *kvbytes > kvb_max) return OutOfRange("limitclustersize", *kvbytes, 1, kvb_max);
        limits.max_cluster_vbytes = *kvbytes * 1000;
    }

    limits.max_ancestor_count = argsman.GetIntOption<int64_t>("-limitancestorcount", limits.max_ancestor_count);
    limits.max_descendant_count = argsman.GetIntOption<int64_t>("-limitdescendantcount", limits.max_descendant_count);
    return {};
}

} // namespace node
