// The mempool information object and the method that returns it.
#include <rpc/mempool.h>

#include <core_io.h>
#include <rpc/help_texts.h>
#include <rpc/mempool_methods.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <sync.h>

#include <algorithm>
#include <string>

UniValue MempoolInfoToJSON(CTxMemPool& pool)
{
    LOCK(pool.cs_mempool);
    const kernel::MemPoolOptions& opts{pool.m_opts};
    UniValue info{UniValue::VOBJ};
    info.AppendKeyValue("loaded", pool.IsLoaded());
    info.AppendKeyValue("size", pool.size());
    info.AppendKeyValue("bytes", pool.GetTotalTxSize());
    info.AppendKeyValue("usage", pool.MemoryUsage());
    info.AppendKeyValue("total_fee", AmountToUniv(pool.GetTotalFee()));
    info.AppendKeyValue("maxmempool", opts.size_limit_bytes);
    const CFeeRate min_fee{std::max(pool.GetMinFee(static_cast<size_t>(opts.size_limit_bytes)), opts.min_relay_tx_fee)};
    info.AppendKeyValue("mempoolminfee", AmountToUniv(min_fee.GetFeePerKvB()));
    info.AppendKeyValue("minrelaytxfee", AmountToUniv(opts.min_relay_tx_fee.GetFeePerKvB()));
    info.AppendKeyValue("incrementalrelayfee", AmountToUniv(opts.incremental_relay_fee.GetFeePerKvB()));
    info.AppendKeyValue("unbroadcastcount", pool.CountUnbroadcastTxs());
    info.AppendKeyValue("permitbaremultisig", opts.permit_bare_multisig);
    info.AppendKeyValue("maxdatacarriersize", opts.max_datacarrier_size.value_or(0));
    info.AppendKeyValue("limitclustercount", opts.cluster_limits.max_cluster_count);
    info.AppendKeyValue("limitclustersize", opts.cluster_limits.max_cluster_vbytes);
    info.AppendKeyValue("optimal", pool.IsOrderingOptimal());
    if (IsRPCDeprecationEnabled("fullrbf")) info.AppendKeyValue("fullrbf", true);
    return info;
}

RPCMethod getmempoolinfo()
{
    using Type = RPCResult::Type;
    const std::string unit{COIN_TICKER};
    std::vector<RPCResult> keys{
        {Type::BOOL, "loaded", "True if the initial load attempt of the persisted mempool finished"},
        {Type::NUM, "size", "Current tx count"},
        {Type::NUM, "bytes",
         "Sum of all virtual transaction sizes as defined in BIP 141. Differs from actual serialized size because "
         "witness data is discounted"},
        {Type::NUM, "usage", "Total memory usage for the mempool"},
        {Type::AMOUNT, "total_fee",
         "Total fees for the mempool in " + unit + ", ignoring modified fees through prioritisetransaction"},
        {Type::NUM, "maxmempool", "Maximum memory usage for the mempool"},
        {Type::AMOUNT, "mempoolminfee",
         "Minimum fee rate in " + unit +
             "/kvB for tx to be accepted. Is the maximum of minrelaytxfee and minimum mempool fee"},
        {Type::AMOUNT, "minrelaytxfee", "Current minimum relay fee for transactions"},
        {Type::AMOUNT, "incrementalrelayfee",
         "minimum fee rate increment for mempool limiting or replacement in " + unit + "/kvB"},
        {Type::NUM, "unbroadcastcount", "Current number of transactions that haven't passed initial broadcast yet"},
        {Type::BOOL, "permitbaremultisig", "True if the mempool accepts transactions with bare multisig outputs"},
        {Type::NUM, "maxdatacarriersize", "Maximum number of bytes that can be used by OP_RETURN outputs in the mempool"},
        {Type::NUM, "limitclustercount",
         "Maximum number of transactions that can be in a cluster (configured by -limitclustercount)"},
        {Type::NUM, "limitclustersize", "Maximum size of a cluster in virtual bytes (configured by -limitclustersize)"},
        {Type::BOOL, "optimal", "If the mempool is in a known-optimal transaction ordering"},
    };
    if (IsRPCDeprecationEnabled("fullrbf")) {
        keys.emplace_back(Type::BOOL, "fullrbf",
                          "True if the mempool accepts RBF without replaceability signaling inspection (DEPRECATED)");
    }
    return RPCMethod{
        "getmempoolinfo",
        "Returns details on the active state of the TX memory pool.",
        {},
        RPCResult{Type::OBJ, "", "", std::move(keys)},
        RPCExamples{CliHelpExample("getmempoolinfo", "") + JsonRpcHelpExample("getmempoolinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            return MempoolInfoToJSON(EnsureAnyNodeMempool(request.context));
        }};
}
