// The chainstate-manager options from any option texts: a value is either
// refused with an error or lands in its field within the field's limits, and
// a hexadecimal work value reads back as the digits given.
#include <arith_uint256.h>
#include <common/args.h>
#include <kernel/chainparams.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/notifications_interface.h>
#include <node/chainstatemanager_args.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace {

/** The lower-case 64-digit form of a work text, or nothing when the text is not one. */
std::optional<std::string> NormalHex(std::string text)
{
    if (text.size() > 1 && text.starts_with("0x")) text.erase(0, 2);
    if (text.size() > 64 || !std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) return std::nullopt;
    std::ranges::transform(text, text.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return std::string(64 - text.size(), '0') + text;
}

} // namespace

FUZZ_TARGET(chainstatemanager_args, .seeds = {std::string{"\x01\x05-par=-3"}, std::string{"\x02\x10\xff\xff\xff\xff\xff"}})
{
    static const std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    static kernel::Notifications notifications;
    static constexpr const char* OPTIONS[]{"-checkblockindex", "-minimumchainwork", "-assumevalid", "-maxtipage", "-par",
                                           "-prevoutfetchthreads", "-maxsigcachesize", "-dbbatchsize"};

    fuzz::DataProvider provider{buffer};
    ArgsManager args;
    std::optional<std::string> work_text;
    for (int i{0}; i < 4 && provider.ConsumeBool(); ++i) {
        const std::string name{OPTIONS[provider.ConsumeIntegralInRange<size_t>(0, std::size(OPTIONS) - 1)]};
        const std::string value{provider.ConsumeRandomLengthString(80)};
        args.ForceSetOption(name, value);
        if (name == "-minimumchainwork") work_text = value;
    }

    kernel::ChainstateManagerOpts opts{.chain_params = *params, .kernel_notifications = notifications};
    const util::Result<void> result{node::ApplyArgsManOptions(args, opts, /*hardware_threads=*/8)};
    if (!result) {
        Assert(!result.error().original.empty());
        return;
    }
    if (opts.check_block_index) Assert(*opts.check_block_index >= 0);
    Assert(opts.tip_age_limit.count() >= 0);
    Assert(opts.script_check_threads >= -1 - node::MAX_PAR_MAGNITUDE + 8 && opts.script_check_threads < node::MAX_PAR_MAGNITUDE);
    Assert(opts.prevout_fetch_threads >= 0 && opts.prevout_fetch_threads <= kernel::MAX_PREVOUT_FETCH_THREADS);
    Assert(opts.script_cache_bytes == opts.sig_cache_bytes);
    Assert(opts.sig_cache_bytes <= static_cast<uint64_t>(node::MAX_SIGCACHE_MIB) * 1024 * 1024 / 2);
    if (work_text) {
        const std::optional<std::string> hex{NormalHex(*work_text)};
        Assert(hex && opts.minimum_chain_work && ArithToUint256(*opts.minimum_chain_work).GetHex() == *hex);
    }
}
