#include <rpc/mining.h>

#include <addresstype.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <interfaces/mining.h>
#include <key_io.h>
#include <node/context.h>
#include <node/miner.h>
#include <pow.h>
#include <primitives/transaction.h>
#include <rpc/command.h>
#include <rpc/help_texts.h>
#include <rpc/method.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

bool CheckHeaderProofOfWork(const CBlockHeader& header, const Consensus::Params& params)
{
    return HashMeetsTarget(header.GetPoWHash(), header.nBits, params);
}

bool GrindBlock(ChainstateManager& chainman, CBlock&& block, uint64_t& max_tries,
                std::shared_ptr<const CBlock>& block_out, bool process_new_block, const PowCheck& pow_check)
{
    block_out.reset();
    block.hashMerkleRoot = BlockMerkleRoot(block);
    if (max_tries == 0) return false;

    constexpr uint32_t LAST_NONCE{std::numeric_limits<uint32_t>::max()};
    const Consensus::Params& params{chainman.GetConsensus()};
    while (block.nNonce != LAST_NONCE) {
        if (pow_check(block, params)) break;
        if (chainman.m_interrupt) break;
        ++block.nNonce;
        if (--max_tries == 0) return false;
    }
    if (chainman.m_interrupt) return false;
    if (block.nNonce == LAST_NONCE) return true;

    block_out = std::make_shared<const CBlock>(std::move(block));
    if (!process_new_block) return true;
    if (!chainman.ProcessNewBlock(block_out, /*force_processing=*/true, /*min_pow_checked=*/true, /*new_block=*/nullptr)) {
        throw MakeJSONRPCError(RPC_INTERNAL_ERROR, "ProcessNewBlock, block not accepted");
    }
    return true;
}

namespace {

using Type = RPCArg::Type;
constexpr auto REQUIRED{RPCArg::Requirement::REQUIRED};
constexpr auto OPTIONAL{RPCArg::Requirement::OPTIONAL};

/** The failing hashes a generation call may spend when its caller names no limit. */
constexpr uint64_t DEFAULT_MAX_TRIES{1000000};

/** The request for a template paying `coinbase_script`; unset settings take the node's own. */
node::MiningOptions TemplateOptions(const CScript& coinbase_script, bool include_mempool)
{
    node::MiningOptions options;
    options.include_mempool = include_mempool;
    options.coinbase_output_max_additional_sigops = 400;
    options.coinbase_payout_script = coinbase_script;
    options.check_template_validity = true;
    return options;
}

/** Sleeps until the node's clock has passed `time`; false when the interrupt came first. */
bool WaitForClockPast(const util::SignalInterrupt& interrupt, uint32_t time)
{
    while (GetTimeSeconds() <= int64_t{time}) {
        if (interrupt) return false;
        PauseThreadMicros(50'000);
    }
    return true;
}

} // namespace

bool getScriptFromDescriptor(std::string_view, CScript&, std::string& error)
{
    // No descriptor language is built into this node yet: every text is left to the address decoding.
    error = "not a descriptor";
    return false;
}

UniValue generateBlocks(ChainstateManager& chainman, interfaces::Mining& miner, const CScript& coinbase_script,
                        int nGenerate, uint64_t max_tries, const PowCheck& pow_check)
{
    UniValue hashes{UniValue::VARR};
    if (nGenerate <= 0) return hashes;

    // A template whose nonces ran out is only worth grinding again once its header differs: the time
    // moves on with the clock, and the contents may change meanwhile.
    std::optional<CBlockHeader> exhausted;
    while (!chainman.m_interrupt) {
        std::unique_ptr<interfaces::BlockTemplate> block_template{
            miner.createNewBlock(TemplateOptions(coinbase_script, /*include_mempool=*/true), /*cooldown=*/false)};
        CHECK_NONFATAL(block_template);
        CBlock block{block_template->getBlock()};
        block_template.reset();
        block.hashMerkleRoot = BlockMerkleRoot(block);
        // Equal headers repeat each other's hashes nonce for nonce.
        if (exhausted && block.GetHash() == exhausted->GetHash()) {
            if (!WaitForClockPast(chainman.m_interrupt, exhausted->nTime)) break;
            continue;
        }
        const CBlockHeader header{block.GetBlockHeader()};
        std::shared_ptr<const CBlock> block_out;
        if (!GrindBlock(chainman, std::move(block), max_tries, block_out, /*process_new_block=*/true, pow_check)) break;
        if (!block_out) {
            exhausted = header;
            continue;
        }
        exhausted.reset();
        hashes.Append(block_out->GetHash().GetHex());
        if (--nGenerate == 0) break;
    }
    return hashes;
}

namespace {

RPCResult GeneratedHashesResult()
{
    return RPCResult{RPCResult::Type::ARR, "", "hashes of blocks generated",
                     {{RPCResult::Type::STR_HEX, "", "blockhash"}}};
}

RPCMethod generatetoaddress()
{
    return RPCMethod{
        "generatetoaddress",
        "Mine to a specified address and return the block hashes.",
        {
            {"nblocks", Type::NUM, REQUIRED, "How many blocks are generated."},
            {"address", Type::STR, REQUIRED, "The address to send the newly generated quenta to."},
            {"maxtries", Type::NUM, RPCArg::Default{DEFAULT_MAX_TRIES}, "How many iterations to try."},
        },
        GeneratedHashesResult(),
        RPCExamples{CliHelpExample("generatetoaddress", "11 \"myaddress\"") +
                    "If you are using the Varnel Core wallet, you can get a new address to send the newly generated quenta to with:\n" +
                    CliHelpExample("getnewaddress", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const int num_blocks{request.params.ElementAt(0).GetInteger<int32_t>()};
            const UniValue& max_tries_arg{request.params.ElementAt(2)};
            // A negative limit wraps to a huge one: -1 grinds without a practical end.
            const uint64_t max_tries{max_tries_arg.IsNull()
                                         ? DEFAULT_MAX_TRIES
                                         : static_cast<uint64_t>(int64_t{max_tries_arg.GetInteger<int32_t>()})};

            const CTxDestination destination{ParseAddress(request.params.ElementAt(1).GetText())};
            if (!IsValidDestination(destination)) throw MakeJSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Error: Invalid address");

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureNodeMiner(node)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            return generateBlocks(chainman, miner, ScriptForDestination(destination), num_blocks, max_tries);
        }};
}

/** The mempool's transaction for a txid text, or the decoded transaction for any other text. */
CTransactionRef TransactionFromText(const CTxMemPool& mempool, const std::string& text)
{
    if (const std::optional<Txid> txid{text.size() == 64 ? Txid::FromHex(text) : std::nullopt}) {
        CTransactionRef tx{mempool.FindTx(*txid)};
        if (!tx) throw MakeJSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, strprintf("Transaction %s not in mempool.", text));
        return tx;
    }
    CMutableTransaction tx;
    if (!TxFromHex(tx, text)) {
        throw MakeJSONRPCError(RPC_DESERIALIZATION_ERROR,
                               strprintf("Transaction decode failed for %s. Make sure the tx has at least one input.", text));
    }
    return MakeTransactionRef(std::move(tx));
}

RPCMethod generateblock()
{
    return RPCMethod{
        "generateblock",
        "Mine a set of ordered transactions to a specified address or descriptor and return the block hash.\n"
        "Transaction fees are not collected in the block reward.",
        {
            {"output", Type::STR, REQUIRED, "The address or descriptor to send the newly generated quenta to."},
            {"transactions", Type::ARR, REQUIRED,
             "An array of hex strings which are either txids or raw transactions.\n"
             "Txids must reference transactions currently in the mempool.\n"
             "All transactions must be valid and in valid order, otherwise the block will be rejected.",
             {{"rawtx/txid", Type::STR_HEX, OPTIONAL, ""}}},
            {"submit", Type::BOOL, RPCArg::Default{true},
             "Whether to submit the block before the RPC call returns or to return it as hex."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "hash", "hash of generated block"},
                      {RPCResult::Type::STR_HEX, "hex", /*optional=*/true,
                       "hex of generated block, only present when submit=false"},
                  }},
        RPCExamples{CliHelpExample("generateblock", R"("myaddress" '["rawtx", "mempool_txid"]')")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::string& output{request.params.ElementAt(0).GetText()};
            CScript coinbase_script;
            std::string descriptor_error;
            if (!getScriptFromDescriptor(output, coinbase_script, descriptor_error)) {
                const CTxDestination destination{ParseAddress(output)};
                if (!IsValidDestination(destination)) {
                    throw MakeJSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Error: Invalid address or descriptor");
                }
                coinbase_script = ScriptForDestination(destination);
            }

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureNodeMiner(node)};
            const CTxMemPool& mempool{EnsureNodeMempool(node)};

            std::vector<CTransactionRef> txs;
            for (const UniValue& element : request.params.ElementAt(1).Values()) {
                txs.push_back(TransactionFromText(mempool, element.AsString()));
            }
            const UniValue& submit_arg{request.params.ElementAt(2)};
            const bool submit{submit_arg.IsNull() || submit_arg.AsBool()};

            ChainstateManager& chainman{EnsureNodeChainman(node)};
            std::unique_ptr<interfaces::BlockTemplate> block_template{
                miner.createNewBlock(TemplateOptions(coinbase_script, /*include_mempool=*/false), /*cooldown=*/false)};
            CHECK_NONFATAL(block_template);
            CBlock block{block_template->getBlock()};
            block_template.reset();
            CHECK_NONFATAL(block.vtx.size() == 1);
            block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
            node::RebuildWitnessCommitment(block, chainman);
            {
                LOCK(::cs_main);
                const BlockValidationState state{TestBlockValidity(chainman.CurrentChainstate(), block,
                                                                   /*check_pow=*/false, /*check_merkle_root=*/false)};
                if (!state.IsValid()) {
                    throw MakeJSONRPCError(RPC_VERIFY_ERROR, strprintf("TestBlockValidity failed: %s", state.ToString()));
                }
            }

            uint64_t max_tries{DEFAULT_MAX_TRIES};
            std::shared_ptr<const CBlock> block_out;
            if (!GrindBlock(chainman, std::move(block), max_tries, block_out, /*process_new_block=*/submit) || !block_out) {
                throw MakeJSONRPCError(RPC_MISC_ERROR, "Failed to make block.");
            }

            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("hash", block_out->GetHash().GetHex());
            if (!submit) {
                DataStream stream;
                stream << TX_WITH_WITNESS(*block_out);
                result.AppendKeyValue("hex", HexStr(stream));
            }
            return result;
        }};
}

RPCMethod generate()
{
    return RPCMethod{
        "generate",
        "has been replaced by the -generate cli option. Refer to -help for more information.",
        {},
        {},
        RPCExamples{""},
        [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
            throw MakeJSONRPCError(RPC_METHOD_NOT_FOUND, self.ToString());
        }};
}

} // namespace

void RegisterMiningRPCCommands(CRPCTable& table)
{
    static const std::array<CRPCCommand, 3> commands{{
        {"hidden", &generatetoaddress},
        {"hidden", &generateblock},
        {"hidden", &generate},
    }};
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
