// The mempool entry object and the methods that list or describe pool
// transactions with it.
#include <rpc/mempool.h>

#include <core_io.h>
#include <kernel/mempool_entry.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <rpc/arg_parsers.h>
#include <rpc/help_texts.h>
#include <rpc/mempool_methods.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <sync.h>

#include <set>
#include <string>

namespace {

using Type = RPCResult::Type;

std::string FeeText(const std::string& what) { return what + ", denominated in " + std::string{COIN_TICKER}; }

/** A boolean positional parameter: absent or null reads as false. */
bool FlagParam(const JSONRPCRequest& request, size_t index)
{
    const UniValue& value{request.params.ElementAt(index)};
    return !value.IsNull() && value.AsBool();
}

/** The object of entries keyed by txid, or the array of txids, of a set of entries in its order. */
UniValue EntriesToJSON(const CTxMemPool& pool, const CTxMemPool::EntrySet& entries, bool verbose)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs_mempool)
{
    if (!verbose) {
        UniValue txids{UniValue::VARR};
        for (const CTxMemPool::txiter& it : entries) txids.Append(it->GetTx().GetHash().GetHex());
        return txids;
    }
    UniValue objects{UniValue::VOBJ};
    for (const CTxMemPool::txiter& it : entries) {
        UniValue info{UniValue::VOBJ};
        MempoolEntryToJSON(pool, info, *it);
        objects.AppendKeyValue(it->GetTx().GetHash().GetHex(), std::move(info));
    }
    return objects;
}

/** -5 "Transaction not in mempool". */
[[noreturn]] void ThrowNotInMempool()
{
    throw MakeJSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool");
}

RPCResult EntryMapResult(std::string cond)
{
    return RPCResult{std::move(cond), Type::OBJ_MAP, "", "",
                     {RPCResult{Type::OBJ, "transactionid", "", MempoolEntryResultDoc()}}};
}

/** The shared shape of the ancestor and descendant listings. */
RPCMethod RelativesMethod(std::string name, std::string description, std::string element_text, bool ancestors)
{
    const std::string example_args{"\"mytxid\""};
    return RPCMethod{
        name,
        std::move(description),
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Requirement::REQUIRED, "The transaction id (must be in mempool)"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "True for a json object, false for array of transaction ids"},
        },
        {
            RPCResult{"for verbose = false", Type::ARR, "", "", {{Type::STR_HEX, "", std::move(element_text)}}},
            EntryMapResult("for verbose = true"),
        },
        RPCExamples{CliHelpExample(name, example_args) + JsonRpcHelpExample(name, example_args)},
        [ancestors](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const bool verbose{FlagParam(request, 1)};
            const Txid txid{Txid::FromUint256(ParseHashArg(request.params.ElementAt(0), "txid"))};
            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            LOCK(pool.cs_mempool);
            CTxMemPool::EntrySet relatives;
            if (ancestors) {
                const CTxMemPoolEntry* const entry{pool.GetEntry(txid)};
                if (!entry) ThrowNotInMempool();
                relatives = pool.CollectInMempoolAncestors(*entry);
            } else {
                const auto it{pool.GetIter(txid)};
                if (!it) ThrowNotInMempool();
                pool.CalculateDescendants(*it, relatives);
                relatives.erase(*it);
            }
            return EntriesToJSON(pool, relatives, verbose);
        }};
}

} // namespace

std::vector<RPCResult> MempoolEntryResultDoc()
{
    std::vector<RPCResult> doc{
        {Type::NUM, "vsize",
         "(DEPRECATED) Was previously erroneously described as the BIP 141 vsize, but is actually sigops-adjusted vsize.\n"
         "Use vsize_bip141 to actually get that behavior or switch to the explicit vsize_adjusted for retained behavior."},
        {Type::NUM, "vsize_bip141",
         "Virtual transaction size as defined in BIP 141.\n"
         "This is different from actual serialized size for witness transactions as witness data is discounted."},
        {Type::NUM, "vsize_adjusted", "Maximum of sigop-adjusted size (-bytespersigop) and virtual transaction size as defined in BIP 141."},
        {Type::NUM, "weight", "transaction weight as defined in BIP 141."},
        {Type::UNIX_TIME, "time", "local time transaction entered pool in seconds since 1 Jan 1970 GMT"},
        {Type::NUM, "height", "block height when transaction entered pool"},
        {Type::NUM, "descendantcount", "number of in-mempool descendant transactions (including this one)"},
        {Type::NUM, "descendantsize", "virtual transaction size of in-mempool descendants (including this one)"},
        {Type::NUM, "ancestorcount", "number of in-mempool ancestor transactions (including this one)"},
        {Type::NUM, "ancestorsize", "virtual transaction size of in-mempool ancestors (including this one)"},
        {Type::NUM, "chunkweight",
         "sigops-adjusted weight (as defined in BIP 141 and modified by '-bytespersigop') of this transaction's chunk"},
        {Type::STR_HEX, "wtxid", "hash of serialized transaction, including witness data"},
        {Type::OBJ, "fees", "",
         {
             {Type::AMOUNT, "base", FeeText("transaction fee")},
             {Type::AMOUNT, "modified", FeeText("transaction fee with fee deltas used for mining priority")},
             {Type::AMOUNT, "ancestor",
              FeeText("transaction fees of in-mempool ancestors (including this one) with fee deltas used for mining priority")},
             {Type::AMOUNT, "descendant",
              FeeText("transaction fees of in-mempool descendants (including this one) with fee deltas used for mining priority")},
             {Type::AMOUNT, "chunk", FeeText("transaction fees of chunk")},
         }},
        {Type::ARR, "depends", "unconfirmed transactions used as inputs for this transaction",
         {{Type::STR_HEX, "transactionid", "parent transaction id"}}},
        {Type::ARR, "spentby", "unconfirmed transactions spending outputs from this transaction",
         {{Type::STR_HEX, "transactionid", "child transaction id"}}},
        {Type::BOOL, "unbroadcast",
         "Whether this transaction is currently unbroadcast (initial broadcast not yet acknowledged by any peers)"},
    };
    if (IsRPCDeprecationEnabled("bip125")) {
        doc.emplace_back(Type::BOOL, "bip125-replaceable",
                         "Whether this transaction signals BIP125 replaceability or has an unconfirmed ancestor signaling "
                         "BIP125 replaceability. (DEPRECATED)\n");
    }
    return doc;
}

void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& entry)
{
    AssertLockHeld(pool.cs_mempool);
    const CTransaction& tx{entry.GetTx()};
    const CTxMemPool::TxSetStats ancestors{pool.GetAncestorStats(entry)};
    const CTxMemPool::TxSetStats descendants{pool.GetDescendantStats(entry)};

    const int64_t vsize_adjusted{VirtualSizeFromWeight(entry.GetTxWeight(), entry.GetSigOpCost(), g_bytes_per_sigop)};
    info.SetKeyValue("vsize_adjusted", vsize_adjusted);
    info.SetKeyValue("vsize", vsize_adjusted);
    // The entry's weight is 3 × stripped size + total size, so this is the transaction's BIP 141 size.
    info.SetKeyValue("vsize_bip141", VirtualSizeFromWeight(entry.GetTxWeight(), 0, 0));
    info.SetKeyValue("weight", entry.GetTxWeight());
    info.SetKeyValue("time", entry.GetTime());
    info.SetKeyValue("height", entry.GetHeight());
    info.SetKeyValue("descendantcount", descendants.count);
    info.SetKeyValue("descendantsize", descendants.vsize);
    info.SetKeyValue("ancestorcount", ancestors.count);
    info.SetKeyValue("ancestorsize", ancestors.vsize);
    info.SetKeyValue("wtxid", tx.GetWitnessHash().GetHex());

    const FeePerWeight chunk{pool.GetMainChunkFeerate(entry)};
    info.SetKeyValue("chunkweight", chunk.size);

    UniValue fees{UniValue::VOBJ};
    fees.SetKeyValue("base", AmountToUniv(entry.GetFee()));
    fees.SetKeyValue("modified", AmountToUniv(entry.GetModifiedFee()));
    fees.SetKeyValue("ancestor", AmountToUniv(ancestors.fee));
    fees.SetKeyValue("descendant", AmountToUniv(descendants.fee));
    fees.SetKeyValue("chunk", AmountToUniv(chunk.fee));
    info.SetKeyValue("fees", std::move(fees));

    // Parents are ordered by their hex text, children by their stored bytes: both orders are kept as
    // clients have always seen them.
    std::set<std::string> parents;
    for (const CTxIn& in : tx.vin) {
        if (pool.exists(in.prevout.hash)) parents.insert(in.prevout.hash.GetHex());
    }
    UniValue depends{UniValue::VARR};
    for (const std::string& parent : parents) depends.Append(parent);
    info.SetKeyValue("depends", std::move(depends));

    UniValue spent_by{UniValue::VARR};
    for (const CTxMemPoolEntry& child : pool.GetChildren(entry)) spent_by.Append(child.GetTx().GetHash().GetHex());
    info.SetKeyValue("spentby", std::move(spent_by));

    info.SetKeyValue("unbroadcast", pool.IsUnbroadcastTx(tx.GetHash()));

    if (IsRPCDeprecationEnabled("bip125")) {
        const RBFTransactionState state{IsRBFOptIn(tx, pool)};
        if (state == RBFTransactionState::UNKNOWN) throw MakeJSONRPCError(RPC_MISC_ERROR, "Transaction is not in mempool");
        info.SetKeyValue("bip125-replaceable", state == RBFTransactionState::REPLACEABLE);
    }
}

UniValue MempoolContentsToJSON(const CTxMemPool& pool, bool verbose, bool include_mempool_sequence)
{
    if (verbose && include_mempool_sequence) {
        throw MakeJSONRPCError(RPC_INVALID_PARAMETER, "Verbose results cannot contain mempool sequence values.");
    }
    LOCK(pool.cs_mempool);
    const std::vector<CTxMemPool::txiter> entries{pool.GetEntriesInMainOrder()};
    if (verbose) {
        UniValue objects{UniValue::VOBJ};
        objects.ReserveValues(entries.size());
        for (const CTxMemPool::txiter& it : entries) {
            UniValue info{UniValue::VOBJ};
            MempoolEntryToJSON(pool, info, *it);
            objects.AppendKeyValue(it->GetTx().GetHash().GetHex(), std::move(info));
        }
        return objects;
    }
    UniValue txids{UniValue::VARR};
    txids.ReserveValues(entries.size());
    for (const CTxMemPool::txiter& it : entries) txids.Append(it->GetTx().GetHash().GetHex());
    if (!include_mempool_sequence) return txids;
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("txids", std::move(txids));
    result.AppendKeyValue("mempool_sequence", pool.CurrentSequence());
    return result;
}

RPCMethod getrawmempool()
{
    return RPCMethod{
        "getrawmempool",
        "Returns all transaction ids in memory pool as a json array of string transaction ids.\n"
        "\n"
        "Hint: use getmempoolentry to fetch a specific transaction from the mempool.\n",
        {
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "True for a json object, false for array of transaction ids"},
            {"mempool_sequence", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If verbose=false, returns a json object with transaction list and mempool sequence number attached."},
        },
        {
            RPCResult{"for verbose = false", Type::ARR, "", "", {{Type::STR_HEX, "", "The transaction id"}}},
            EntryMapResult("for verbose = true"),
            RPCResult{"for verbose = false and mempool_sequence = true", Type::OBJ, "", "",
                      {
                          {Type::ARR, "txids", "", {{Type::STR_HEX, "", "The transaction id"}}},
                          {Type::NUM, "mempool_sequence", "The mempool sequence value."},
                      }},
        },
        RPCExamples{CliHelpExample("getrawmempool", "true") + JsonRpcHelpExample("getrawmempool", "true")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const bool verbose{FlagParam(request, 0)};
            const bool include_mempool_sequence{FlagParam(request, 1)};
            return MempoolContentsToJSON(EnsureAnyNodeMempool(request.context), verbose, include_mempool_sequence);
        }};
}

RPCMethod getmempoolancestors()
{
    return RelativesMethod("getmempoolancestors", "If txid is in the mempool, returns all in-mempool ancestors.\n",
                           "The transaction id of an in-mempool ancestor transaction", /*ancestors=*/true);
}

RPCMethod getmempooldescendants()
{
    return RelativesMethod("getmempooldescendants", "If txid is in the mempool, returns all in-mempool descendants.\n",
                           "The transaction id of an in-mempool descendant transaction", /*ancestors=*/false);
}

RPCMethod getmempoolentry()
{
    const std::string example_args{"\"mytxid\""};
    return RPCMethod{
        "getmempoolentry",
        "Returns mempool data for given transaction\n",
        {{"txid", RPCArg::Type::STR_HEX, RPCArg::Requirement::REQUIRED, "The transaction id (must be in mempool)"}},
        RPCResult{Type::OBJ, "", "", MempoolEntryResultDoc()},
        RPCExamples{CliHelpExample("getmempoolentry", example_args) + JsonRpcHelpExample("getmempoolentry", example_args)},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const Txid txid{Txid::FromUint256(ParseHashArg(request.params.ElementAt(0), "txid"))};
            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            LOCK(pool.cs_mempool);
            const CTxMemPoolEntry* const entry{pool.GetEntry(txid)};
            if (!entry) ThrowNotInMempool();
            UniValue info{UniValue::VOBJ};
            MempoolEntryToJSON(pool, info, *entry);
            return info;
        }};
}
