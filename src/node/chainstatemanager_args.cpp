#include <node/chainstatemanager_args.h>

#include <common/args.h>
#include <common/system.h>
#include <node/coins_view_args.h>
#include <node/database_args.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace node {

namespace {
constexpr int HEX_DIGITS_256{64};

util::Error RangeError(std::string_view option, int64_t low, int64_t high, int64_t value)
{
    return util::Error{Untranslated(strprintf("%s must be between %d and %d (got %d).", option, low, high, value))};
}
} // namespace

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, kernel::ChainstateManagerOpts& opts, int hardware_threads)
{
    constexpr int64_t int32_max{std::numeric_limits<int32_t>::max()};

    if (const std::optional<std::string> text{args.GetOptionalString("-checkblockindex")}) {
        // Given without a value, the option asks for a check every time.
        const int64_t value{text->empty() ? 1 : args.GetIntOption<int64_t>("-checkblockindex", 0)};
        if (value < 0 || value > int32_max) return RangeError("-checkblockindex", 0, int32_max, value);
        opts.check_block_index = static_cast<int32_t>(value);
    }

    if (const std::optional<std::string> text{args.GetOptionalString("-minimumchainwork")}) {
        const std::optional<uint256> work{uint256::FromHexPadded(*text)};
        if (!work) {
            return util::Error{Untranslated(strprintf("Invalid minimum work specified (%s), must be up to %d hex digits", *text, HEX_DIGITS_256))};
        }
        opts.minimum_chain_work = UintToArith256(*work);
    }

    if (const std::optional<std::string> text{args.GetOptionalString("-assumevalid")}) {
        const std::optional<uint256> hash{uint256::FromHexPadded(*text)};
        if (!hash) {
            return util::Error{Untranslated(strprintf("Invalid assumevalid block hash specified (%s), must be up to %d hex digits (or 0 to disable)", *text, HEX_DIGITS_256))};
        }
        opts.assumed_valid_block = *hash;
    }

    if (const std::optional<int64_t> seconds{args.GetOptionalInt<int64_t>("-maxtipage")}) {
        // A negative age would keep the node in initial block download for ever.
        if (*seconds < 0) return util::Error{Untranslated(strprintf("-maxtipage must be non-negative (got %d).", *seconds))};
        opts.tip_age_limit = std::chrono::seconds{*seconds};
    }

    ReadDatabaseArgs(args, opts.coins_db_options);
    ReadCoinsViewArgs(args, opts.coins_view_options);

    // The thread that connects a block counts as one of the script checkers.
    const int64_t par{args.GetIntOption<int64_t>("-par", 0)};
    if (par < -MAX_PAR_MAGNITUDE || par > MAX_PAR_MAGNITUDE) return RangeError("-par", -MAX_PAR_MAGNITUDE, MAX_PAR_MAGNITUDE, par);
    const int64_t checkers{par < 1 ? par + hardware_threads : par};
    opts.script_check_threads = static_cast<int32_t>(checkers - 1);

    if (const std::optional<int64_t> threads{args.GetOptionalInt<int64_t>("-prevoutfetchthreads")}) {
        if (*threads < 0) {
            return util::Error{Untranslated(strprintf("-prevoutfetchthreads must be non-negative (got %d). Use 0 to disable parallel input fetching.", *threads))};
        }
        opts.prevout_fetch_threads = static_cast<int32_t>(std::min<int64_t>(*threads, kernel::MAX_PREVOUT_FETCH_THREADS));
    }

    if (const std::optional<int64_t> mib{args.GetOptionalInt<int64_t>("-maxsigcachesize")}) {
        if (*mib > MAX_SIGCACHE_MIB) {
            return util::Error{Untranslated(strprintf("-maxsigcachesize must be at most %d MiB (got %d).", MAX_SIGCACHE_MIB, *mib))};
        }
        // Each of the two caches gets half.
        const uint64_t bytes{static_cast<uint64_t>(std::max<int64_t>(*mib, 0)) * 1024 * 1024 / 2};
        opts.script_cache_bytes = bytes;
        opts.sig_cache_bytes = bytes;
    }
    return {};
}

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, kernel::ChainstateManagerOpts& opts)
{
    return ApplyArgsManOptions(args, opts, GetCpuCoreCount());
}

} // namespace node
