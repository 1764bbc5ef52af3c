// Transaction submission and acceptance tests, with the ceilings and the
// burn test they share.
#include <rpc/mempool.h>

#include <common/args.h>
#include <core_io.h>
#include <init/option_defaults.h>
#include <mempool_accept_result.h>
#include <mempool_package_accept.h>
#include <netbase.h>
#include <node/context.h>
#include <node/transaction.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <rpc/arg_parsers.h>
#include <rpc/help_texts.h>
#include <rpc/mempool_methods.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/result_builders.h>
#include <rpc/server_util.h>
#include <script/script.h>
#include <sync.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <validation.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using Type = RPCResult::Type;

/** The transaction of a hex text, witness reading only; nothing when it does not decode. */
std::optional<CMutableTransaction> DecodeRawTransaction(const UniValue& value)
{
    CMutableTransaction mtx;
    if (!TxFromHex(mtx, value.AsString(), /*try_no_witness=*/false, /*try_witness=*/true)) return std::nullopt;
    return mtx;
}

/** The fee `rate` asks for `vsize` virtual bytes, rounded up; sizes beyond 32 bits (never real) are clamped. */
CAmount FeeAtSize(const CFeeRate& rate, int64_t vsize)
{
    return rate.GetFee(static_cast<int32_t>(std::min<int64_t>(vsize, std::numeric_limits<int32_t>::max())));
}

} // namespace

RPCArg MaxFeeRateArg()
{
    return {"maxfeerate", RPCArg::Type::AMOUNT, RPCArg::Default{FormatAmountText(DEFAULT_MAX_RAW_TX_FEE_RATE.GetFeePerKvB())},
            "Reject transactions whose fee rate is higher than the specified value, expressed in " + std::string{COIN_TICKER} +
                "/kvB.\nFee rates larger than 1" + std::string{COIN_TICKER} + "/kvB are rejected.\nSet to 0 to accept any fee rate."};
}

RPCArg MaxBurnAmountArg()
{
    return {"maxburnamount", RPCArg::Type::AMOUNT, RPCArg::Default{FormatAmountText(DEFAULT_MAX_BURN_AMOUNT)},
            "Reject transactions with provably unspendable outputs (e.g. 'datacarrier' outputs that use the OP_RETURN opcode) "
            "greater than the specified value, expressed in " + std::string{COIN_TICKER} +
                ".\nIf burning funds through unspendable outputs is desired, increase this value.\n"
                "This check is based on heuristics and does not guarantee spendability of outputs.\n"};
}

CAmount ParseBurnCeiling(const UniValue& value)
{
    return value.IsNull() ? DEFAULT_MAX_BURN_AMOUNT : AmountFromJSON(value, 8);
}

bool IsBurnOutput(const CTxOut& out)
{
    const CScript& script{out.scriptPubKey};
    return !script.empty() && (script.IsUnspendable() || !script.HasValidOps());
}

void CheckBurnCeiling(const CMutableTransaction& tx, CAmount ceiling)
{
    for (const CTxOut& out : tx.vout) {
        if (IsBurnOutput(out) && out.nValue > ceiling) {
            throw TransactionErrorToJSONRPC(node::TransactionError::BURN_ABOVE_MAXIMUM);
        }
    }
}

CAmount FeeCeilingForBIP141Size(const CFeeRate& rate, const CTransaction& tx)
{
    return FeeAtSize(rate, TransactionVirtualSize(tx, 0, 0));
}

RPCMethod sendrawtransaction()
{
    return RPCMethod{
        "sendrawtransaction",
        "Submit a raw transaction (serialized, hex-encoded) to the network.\n"
        "\n"
        "If -privatebroadcast is disabled, then the transaction will be put into the\n"
        "local mempool of the node and will be sent unconditionally to all currently\n"
        "connected peers, so using sendrawtransaction for manual rebroadcast will degrade\n"
        "privacy by leaking the transaction's origin, as nodes will normally not\n"
        "rebroadcast non-wallet transactions already in their mempool.\n"
        "\n"
        "If -privatebroadcast is enabled, then the transaction will be sent via\n"
        "dedicated, short-lived connections to Tor or I2P peers, or to IPv4/IPv6 peers\n"
        "via the Tor network. This conceals the transaction's origin. The transaction\n"
        "will only enter the local mempool when it is received back from the network.\n"
        "It is sent again over fresh connections until a peer relays it back to the node.\n"
        "Submission does not itself add the transaction to the local mempool.\n"
        "Private broadcast is experimental and may change in future releases.\n"
        "The private broadcast queue is bounded: when it is full, a call fails.\n"
        "Use getprivatebroadcastinfo to inspect the queue and abortprivatebroadcast\n"
        "to remove a transaction from it.\n"
        "\n"
        "A specific exception, RPC_TRANSACTION_ALREADY_IN_UTXO_SET, may throw if the transaction cannot be added to the mempool.\n"
        "\n"
        "Related RPCs: createrawtransaction, signrawtransactionwithkey\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Requirement::REQUIRED, "The hex string of the raw transaction"},
            MaxFeeRateArg(),
            MaxBurnAmountArg(),
        },
        RPCResult{Type::STR_HEX, "", "The transaction hash in hex"},
        RPCExamples{"\nCreate a transaction\n" +
                    CliHelpExample("createrawtransaction",
                                   "\"[{\\\"txid\\\" : \\\"mytxid\\\",\\\"vout\\\":0}]\" \"{\\\"myaddress\\\":0.01}\"") +
                    "Sign the transaction, and get back the hex\n" + CliHelpExample("signrawtransactionwithwallet", "\"myhex\"") +
                    "\nSend the transaction (signed hex)\n" + CliHelpExample("sendrawtransaction", "\"signedhex\"") +
                    "\nAs a JSON-RPC call\n" + JsonRpcHelpExample("sendrawtransaction", "\"signedhex\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const CAmount max_burn_amount{ParseBurnCeiling(request.params.ElementAt(2))};

            const std::optional<CMutableTransaction> mtx{DecodeRawTransaction(request.params.ElementAt(0))};
            if (!mtx) {
                throw MakeJSONRPCError(RPC_DESERIALIZATION_ERROR, "TX decode failed. Make sure the tx has at least one input.");
            }
            CheckBurnCeiling(*mtx, max_burn_amount);
            const CTransactionRef tx{MakeTransactionRef(*mtx)};

            const CFeeRate max_raw_tx_fee_rate{ParseFeeRateArg(self.ArgValue<const UniValue&>("maxfeerate"))};
            const CAmount max_raw_tx_fee{FeeCeilingForBIP141Size(max_raw_tx_fee_rate, *tx)};

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // The submission service requires all three; a node without one answers with an error, never an abort.
            EnsureNodeChainman(node);
            EnsureNodeMempool(node);
            EnsureNodePeerman(node);

            node::TxBroadcastMethod method{node::TxBroadcastMethod::MEMPOOL_AND_RELAY};
            if (g_option_registry.GetBoolOption("-privatebroadcast", DEFAULT_PRIVATE_BROADCAST)) {
                if (!g_reachable_networks.Contains(NET_ONION) && !g_reachable_networks.Contains(NET_I2P)) {
                    throw MakeJSONRPCError(
                        RPC_MISC_ERROR,
                        "-privatebroadcast is enabled, but none of the Tor or I2P networks is reachable. Maybe the location of "
                        "the Tor proxy couldn't be retrieved from the Tor daemon at startup. Check whether the Tor daemon is "
                        "running and that -torcontrol, -torpassword and -i2psam are configured properly.");
                }
                method = node::TxBroadcastMethod::PRIVATE_ONLY;
            }

            std::string err_string;
            const node::TransactionError err{node::SubmitAndRelayTransaction(node, tx, err_string, max_raw_tx_fee, method,
                                                                             /*wait_callback=*/true)};
            if (err != node::TransactionError::SUCCESS) throw TransactionErrorToJSONRPC(err, err_string);
            return tx->GetHash().GetHex();
        }};
}

RPCMethod testmempoolaccept()
{
    const std::string unit{COIN_TICKER};
    return RPCMethod{
        "testmempoolaccept",
        "Returns result of mempool acceptance tests indicating if raw transaction(s) (serialized, hex-encoded) would be "
        "accepted by mempool.\n"
        "\n"
        "If multiple transactions are passed in, parents must come before children and package policies apply: the "
        "transactions cannot conflict with any mempool transactions or each other.\n"
        "\n"
        "If one transaction fails, other transactions may not be fully validated (the 'allowed' key will be blank).\n"
        "\n"
        "The maximum number of transactions allowed is " + std::to_string(MAX_PACKAGE_COUNT) + ".\n"
        "\n"
        "This checks if transactions violate the consensus or policy rules.\n"
        "\n"
        "See sendrawtransaction call.\n",
        {
            {"rawtxs", RPCArg::Type::ARR, RPCArg::Requirement::REQUIRED, "An array of hex strings of raw transactions.",
             {{"rawtx", RPCArg::Type::STR_HEX, RPCArg::Requirement::OPTIONAL, ""}}},
            MaxFeeRateArg(),
        },
        RPCResult{
            Type::ARR, "",
            "The result of the mempool acceptance test for each raw transaction in the input array.\n"
            "Returns results for each transaction in the same order they were passed in.\n"
            "Transactions that cannot be fully validated due to failures in other transactions will not contain an "
            "'allowed' result.\n",
            {{Type::OBJ, "", "",
              {
                  {Type::STR_HEX, "txid", "The transaction hash in hex"},
                  {Type::STR_HEX, "wtxid", "The transaction witness hash in hex"},
                  {Type::STR, "package-error", /*optional=*/true,
                   "Package validation error, if any (only possible if rawtxs had more than 1 transaction)."},
                  {Type::BOOL, "allowed", /*optional=*/true,
                   "Whether this tx would be accepted to the mempool and pass client-specified maxfeerate. If not "
                   "present, the tx was not fully validated due to a failure in another tx in the list."},
                  {Type::NUM, "vsize_adjusted", /*optional=*/true,
                   "Maximum of sigop-adjusted size (-bytespersigop) and virtual transaction size as defined in BIP 141 "
                   "(only present when 'allowed' is true)."},
                  {Type::NUM, "vsize", /*optional=*/true,
                   "(DEPRECATED) Was previously erroneously described as the BIP 141 vsize, but is actually sigops-adjusted "
                   "vsize.\nUse vsize_bip141 to actually get that behavior or switch to the explicit vsize_adjusted for "
                   "retained behavior."},
                  {Type::NUM, "vsize_bip141", /*optional=*/true,
                   "Virtual transaction size as defined in BIP 141.\nThis is different from actual serialized size for "
                   "witness transactions as witness data is discounted (only present when 'allowed' is true)."},
                  {Type::OBJ, "fees", /*optional=*/true, "Transaction fees (only present if 'allowed' is true)",
                   {
                       {Type::AMOUNT, "base", "transaction fee in " + unit},
                       {Type::AMOUNT, "effective-feerate",
                        "the effective feerate in " + unit +
                            " per KvB. May differ from the base feerate if, for example, there are modified fees from "
                            "prioritisetransaction or a package feerate was used."},
                       {Type::ARR, "effective-includes", "transactions whose fees and vsizes are included in effective-feerate.",
                        {{Type::STR_HEX, "", "transaction wtxid in hex"}}},
                   }},
                  {Type::STR, "reject-reason", /*optional=*/true, "Rejection reason (only present when 'allowed' is false)"},
                  {Type::STR, "reject-details", /*optional=*/true,
                   "Rejection details (only present when 'allowed' is false and rejection details exist)"},
              }}}},
        RPCExamples{"\nCreate a transaction\n" +
                    CliHelpExample("createrawtransaction",
                                   "\"[{\\\"txid\\\" : \\\"mytxid\\\",\\\"vout\\\":0}]\" \"{\\\"myaddress\\\":0.01}\"") +
                    "Sign the transaction, and get back the hex\n" + CliHelpExample("signrawtransactionwithwallet", "\"myhex\"") +
                    "\nTest acceptance of the transaction (signed hex)\n" +
                    CliHelpExample("testmempoolaccept", "'[\"signedhex\"]'") + "\nAs a JSON-RPC call\n" +
                    JsonRpcHelpExample("testmempoolaccept", "[\"signedhex\"]")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const UniValue& raw_transactions{request.params.ElementAt(0).AsArray()};
            if (raw_transactions.Empty() || raw_transactions.Size() > MAX_PACKAGE_COUNT) {
                throw MakeJSONRPCError(RPC_INVALID_PARAMETER,
                                       "Array must contain between 1 and " + std::to_string(MAX_PACKAGE_COUNT) + " transactions.");
            }
            const CFeeRate max_raw_tx_fee_rate{ParseFeeRateArg(self.ArgValue<const UniValue&>("maxfeerate"))};

            Package txns;
            txns.reserve(raw_transactions.Size());
            for (const UniValue& rawtx : raw_transactions.Values()) {
                const std::optional<CMutableTransaction> mtx{DecodeRawTransaction(rawtx)};
                if (!mtx) {
                    throw MakeJSONRPCError(RPC_DESERIALIZATION_ERROR,
                                           "TX decode failed: " + rawtx.GetText() + " Make sure the tx has at least one input.");
                }
                txns.push_back(MakeTransactionRef(*mtx));
            }

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& mempool{EnsureNodeMempool(node)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            Chainstate& chainstate{chainman.CurrentChainstate()};
            const PackageMempoolAcceptResult package_result{[&] {
                LOCK(::cs_main);
                if (txns.size() > 1) return ProcessNewPackage(chainstate, mempool, txns, /*test_accept=*/true, std::nullopt);
                return PackageMempoolAcceptResult{PackageValidationState{}, txns[0]->GetWitnessHash(),
                                                  chainman.ProcessTransaction(txns[0], /*test_accept=*/true)};
            }()};

            UniValue results{UniValue::VARR};
            // Once one transaction exceeds the fee ceiling, later ones are reported without a verdict.
            bool exit_early{false};
            for (const CTransactionRef& tx : txns) {
                UniValue result{UniValue::VOBJ};
                result.AppendKeyValue("txid", tx->GetHash().GetHex());
                result.AppendKeyValue("wtxid", tx->GetWitnessHash().GetHex());
                if (package_result.m_state.GetResult() == PackageValidationOutcome::PACKAGE_POLICY) {
                    result.AppendKeyValue("package-error", package_result.m_state.ToString());
                }
                const auto it{package_result.m_tx_results.find(tx->GetWitnessHash())};
                if (exit_early || it == package_result.m_tx_results.end()) {
                    results.Append(std::move(result));
                    continue;
                }
                const MempoolAcceptResult& tx_result{it->second};
                CHECK_NONFATAL(tx_result.m_result_type != MempoolAcceptResult::ResultType::MEMPOOL_ENTRY);
                if (tx_result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
                    const int64_t vsize{*CHECK_NONFATAL(tx_result.m_vsize)};
                    const CAmount fee{*CHECK_NONFATAL(tx_result.m_base_fee)};
                    const CAmount max_fee{FeeAtSize(max_raw_tx_fee_rate, vsize)};
                    if (max_fee != 0 && fee > max_fee) {
                        result.AppendKeyValue("allowed", false);
                        result.AppendKeyValue("reject-reason", "max-fee-exceeded");
                        exit_early = true;
                    } else {
                        result.AppendKeyValue("allowed", true);
                        result.AppendKeyValue("vsize_adjusted", vsize);
                        result.AppendKeyValue("vsize", vsize);
                        result.AppendKeyValue("vsize_bip141", TransactionVirtualSize(*tx, 0, 0));
                        const CFeeRate effective_feerate{*CHECK_NONFATAL(tx_result.m_effective_feerate)};
                        const std::vector<Wtxid>& included{*CHECK_NONFATAL(tx_result.m_feerate_wtxids)};
                        UniValue fees{UniValue::VOBJ};
                        fees.AppendKeyValue("base", AmountToUniv(fee));
                        fees.AppendKeyValue("effective-feerate", AmountToUniv(effective_feerate.GetFeePerKvB()));
                        UniValue effective_includes{UniValue::VARR};
                        for (const Wtxid& wtxid : included) effective_includes.Append(wtxid.GetHex());
                        fees.AppendKeyValue("effective-includes", std::move(effective_includes));
                        result.AppendKeyValue("fees", std::move(fees));
                    }
                } else {
                    result.AppendKeyValue("allowed", false);
                    const TxValidationState& state{tx_result.m_state};
                    if (state.GetResult() == TxValidationResult::TX_INPUTS_MISSING) {
                        result.AppendKeyValue("reject-reason", "missing-inputs");
                    } else {
                        result.AppendKeyValue("reject-reason", state.RejectReason());
                        result.AppendKeyValue("reject-details", state.ToString());
                    }
                }
                results.Append(std::move(result));
            }
            return results;
        }};
}
