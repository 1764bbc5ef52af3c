#include <node/blockmanager_args.h>

#include <common/args.h>
#include <node/database_args.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <cstdint>
#include <limits>

namespace node {

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, BlockManager::Options& opts)
{
    if (const std::optional<bool> use_xor{args.GetOptionalBool("-blocksxor")}) opts.use_xor = *use_xor;

    // The value is in MiB; an unset option keeps the current target.
    if (const std::optional<int64_t> prune_mib{args.GetOptionalInt<int64_t>("-prune")}) {
        if (*prune_mib < 0) {
            return util::Error{_("Prune cannot be configured with a negative value.")};
        }
        if (*prune_mib == 1) {
            opts.prune_target = PRUNE_TARGET_MANUAL;
        } else {
            // The conversion to bytes must not overflow, or a huge value would become a small target.
            constexpr int64_t max_mib{std::numeric_limits<int64_t>::max() >> 20};
            if (*prune_mib > max_mib) {
                return util::Error{tinyformat::FormatTranslated("Prune configured above the maximum of %d MiB.", max_mib)};
            }
            const uint64_t prune_bytes{static_cast<uint64_t>(*prune_mib) << 20};
            if (prune_bytes != 0 && prune_bytes < MIN_DISK_SPACE_FOR_BLOCK_FILES) {
                return util::Error{tinyformat::FormatTranslated(
                    "Prune configured below the minimum of %d MiB.  Please use a higher number.", MIN_DISK_SPACE_FOR_BLOCK_FILES >> 20)};
            }
            opts.prune_target = prune_bytes;
        }
    }

    if (const std::optional<bool> fast_prune{args.GetOptionalBool("-fastprune")}) opts.fast_prune = *fast_prune;

    ReadDatabaseArgs(args, opts.block_tree_db_params.options);
    return {};
}

} // namespace node
