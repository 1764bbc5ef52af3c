#include <rpc/blockchain.h>

#include <arith_uint256.h>
#include <chain.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <rpc/arg_parsers.h>
#include <rpc/command.h>
#include <rpc/help_texts.h>
#include <rpc/method.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/result_builders.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <validation.h>

#include <array>
#include <string>

namespace {

using Type = RPCArg::Type;

RPCMethod getblockcount()
{
    return RPCMethod{
        "getblockcount",
        "Returns the height of the most-work fully-validated chain.\nThe genesis block has height 0.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "The current block count"},
        RPCExamples{CliHelpExample("getblockcount", "") + JsonRpcHelpExample("getblockcount", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            LOCK(::cs_main);
            return chainman.CurrentChainstate().m_chain.Height();
        }};
}

RPCMethod getbestblockhash()
{
    return RPCMethod{
        "getbestblockhash",
        "Returns the hash of the best (tip) block in the most-work fully-validated chain.\n",
        {},
        RPCResult{RPCResult::Type::STR_HEX, "", "the block hash, hex-encoded"},
        RPCExamples{CliHelpExample("getbestblockhash", "") + JsonRpcHelpExample("getbestblockhash", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            LOCK(::cs_main);
            // An empty chain has no tip to name: an error, never a null dereference.
            const CBlockIndex* const tip{CHECK_NONFATAL(chainman.CurrentChainstate().m_chain.Tip())};
            return tip->GetBlockHash().GetHex();
        }};
}

RPCMethod getblockhash()
{
    return RPCMethod{
        "getblockhash",
        "Returns hash of block in best-block-chain at height provided.\n",
        {{"height", Type::NUM, RPCArg::Requirement::REQUIRED, "The height index"}},
        RPCResult{RPCResult::Type::STR_HEX, "", "The block hash"},
        RPCExamples{CliHelpExample("getblockhash", "1000") + JsonRpcHelpExample("getblockhash", "1000")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            LOCK(::cs_main);
            const CChain& active_chain{chainman.CurrentChainstate().m_chain};
            const int height{request.params.ElementAt(0).GetInteger<int32_t>()};
            if (height < 0 || height > active_chain.Height()) {
                throw MakeJSONRPCError(RPC_INVALID_PARAMETER, "Block height out of range");
            }
            return active_chain[height]->GetBlockHash().GetHex();
        }};
}

RPCMethod getblockheader()
{
    const std::string example_hash{"\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\""};
    return RPCMethod{
        "getblockheader",
        "If verbose is false, returns a string that is serialized, hex-encoded data for blockheader 'hash'.\n"
        "If verbose is true, returns an Object with information about blockheader <hash>.\n",
        {
            {"blockhash", Type::STR_HEX, RPCArg::Requirement::REQUIRED, "The block hash"},
            {"verbose", Type::BOOL, RPCArg::Default{true}, "true for a json object, false for the hex-encoded data"},
        },
        {
            RPCResult{
                "for verbose = true", RPCResult::Type::OBJ, "", "",
                {
                    {RPCResult::Type::STR_HEX, "hash", "the block hash (same as provided)"},
                    {RPCResult::Type::NUM, "confirmations", "The number of confirmations, or -1 if the block is not on the main chain"},
                    {RPCResult::Type::NUM, "height", "The block height or index"},
                    {RPCResult::Type::NUM, "version", "The block version"},
                    {RPCResult::Type::STR_HEX, "versionHex", "The block version formatted in hexadecimal"},
                    {RPCResult::Type::STR_HEX, "merkleroot", "The merkle root"},
                    {RPCResult::Type::UNIX_TIME, "time", "The block time expressed in " + std::string{UNIX_EPOCH_TIME}},
                    {RPCResult::Type::UNIX_TIME, "mediantime", "The median block time expressed in " + std::string{UNIX_EPOCH_TIME}},
                    {RPCResult::Type::NUM, "nonce", "The nonce"},
                    {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
                    {RPCResult::Type::STR_HEX, "target", "The difficulty target"},
                    {RPCResult::Type::NUM, "difficulty", "The difficulty"},
                    {RPCResult::Type::STR_HEX, "chainwork", "Expected number of hashes required to produce the current chain"},
                    {RPCResult::Type::NUM, "nTx", "The number of transactions in the block"},
                    {RPCResult::Type::STR_HEX, "previousblockhash", /*optional=*/true, "The hash of the previous block (if available)"},
                    {RPCResult::Type::STR_HEX, "nextblockhash", /*optional=*/true, "The hash of the next block (if available)"},
                }},
            RPCResult{"for verbose=false", RPCResult::Type::STR_HEX, "",
                      "A string that is serialized, hex-encoded data for block 'hash'"},
        },
        RPCExamples{CliHelpExample("getblockheader", example_hash) + JsonRpcHelpExample("getblockheader", example_hash)},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // The argument is documented as "blockhash", yet its errors have always named it "hash".
            const uint256 hash{ParseHashArg(request.params.ElementAt(0), "hash")};
            const UniValue& verbose_arg{request.params.ElementAt(1)};
            const bool verbose{verbose_arg.IsNull() || verbose_arg.AsBool()};

            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const CBlockIndex* blockindex;
            const CBlockIndex* tip;
            {
                LOCK(::cs_main);
                blockindex = chainman.m_blockman.LookupBlockIndex(hash);
                tip = chainman.CurrentChainstate().m_chain.Tip();
            }
            if (!blockindex) throw MakeJSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");

            if (!verbose) {
                // Rebuilt from the index entry: the block's own file may be pruned or never downloaded.
                DataStream stream;
                stream << blockindex->GetBlockHeader();
                return HexStr(stream);
            }
            return headerToJSON(tip, *blockindex, chainman.GetConsensus().pow_limit);
        }};
}

} // namespace

void RegisterBlockchainCommands(CRPCTable& table)
{
    static const std::array<CRPCCommand, 4> commands{{
        {"blockchain", &getbestblockhash},
        {"blockchain", &getblockcount},
        {"blockchain", &getblockhash},
        {"blockchain", &getblockheader},
    }};
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}

const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman)
{
    LOCK(::cs_main);
    const CChain& active_chain{chainman.CurrentChainstate().m_chain};
    if (param.IsNum()) {
        const int height{param.GetInteger<int32_t>()};
        if (height < 0) throw MakeJSONRPCError(RPC_INVALID_PARAMETER, strprintf("Target block height %d is negative", height));
        const int current_tip{active_chain.Height()};
        if (height > current_tip) {
            throw MakeJSONRPCError(RPC_INVALID_PARAMETER,
                                   strprintf("Target block height %d after current tip %d", height, current_tip));
        }
        return active_chain[height];
    }
    const uint256 hash{ParseHashArg(param, "hash_or_height")};
    const CBlockIndex* const pindex{chainman.m_blockman.LookupBlockIndex(hash)};
    if (!pindex) throw MakeJSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    return pindex;
}

double ComputeDifficulty(const CBlockIndex& blockindex)
{
    int shift{static_cast<int>((blockindex.nBits >> 24) & 0xff)};
    double diff{65535.0 / static_cast<double>(blockindex.nBits & 0x00ffffff)};
    for (; shift < 29; ++shift) diff *= 256.0;
    for (; shift > 29; --shift) diff /= 256.0;
    return diff;
}

UniValue headerToJSON(const CBlockIndex* tip, const CBlockIndex& blockindex, const uint256& pow_limit)
{
    // The transaction count changes when the block's data arrives, under cs_main; every other field read here is
    // fixed once the entry is in the tree.
    const uint32_t tx_count{WITH_LOCK(::cs_main, return blockindex.nTx)};

    const CBlockIndex* next{nullptr};
    int confirmations{-1};
    if (tip) {
        const CBlockIndex* const ancestor{tip->GetAncestor(blockindex.nHeight + 1)};
        if (ancestor && ancestor->pprev == &blockindex) {
            next = ancestor;
            confirmations = tip->nHeight - blockindex.nHeight + 1;
        } else if (tip == &blockindex) {
            confirmations = 1;
        }
    }

    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("hash", blockindex.GetBlockHash().GetHex());
    result.AppendKeyValue("confirmations", confirmations);
    result.AppendKeyValue("height", blockindex.nHeight);
    result.AppendKeyValue("version", blockindex.nVersion);
    result.AppendKeyValue("versionHex", strprintf("%08x", static_cast<uint32_t>(blockindex.nVersion)));
    result.AppendKeyValue("merkleroot", blockindex.hashMerkleRoot.GetHex());
    result.AppendKeyValue("time", blockindex.nTime);
    result.AppendKeyValue("mediantime", blockindex.MedianTimePast());
    result.AppendKeyValue("nonce", blockindex.nNonce);
    result.AppendKeyValue("bits", strprintf("%08x", blockindex.nBits));
    result.AppendKeyValue("target", GetTarget(blockindex, pow_limit).GetHex());
    result.AppendKeyValue("difficulty", ComputeDifficulty(blockindex));
    result.AppendKeyValue("chainwork", ArithToUint256(blockindex.nChainWork).GetHex());
    result.AppendKeyValue("nTx", tx_count);
    if (blockindex.pprev) result.AppendKeyValue("previousblockhash", blockindex.pprev->GetBlockHash().GetHex());
    if (next) result.AppendKeyValue("nextblockhash", next->GetBlockHash().GetHex());
    return result;
}
