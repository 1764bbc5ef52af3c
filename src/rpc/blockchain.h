// The blockchain RPC methods: their command table, the shared block lookup by
// height or hash, and the JSON rendering of block headers.
//
// Every method is a stateless factory returning its RPCMethod; it reaches the
// chain only through the request's node context and reads the block index and
// the active chain under cs_main.
//
// Thread-safety: any number of RPC workers may call these at once. The command
// table is built once, on first registration, and is read-only afterwards.
#ifndef QUENTA_RPC_BLOCKCHAIN_H
#define QUENTA_RPC_BLOCKCHAIN_H

#include <json/univalue.h>
#include <uint256.h>

class CBlockIndex;
class ChainstateManager;
class CRPCTable;

/** Adds the blockchain methods to `table` in their fixed order; the table must not be running yet. */
void RegisterBlockchainCommands(CRPCTable& table);

/**
 * The block a parameter names: a height on the active chain (-8 when negative or above the tip) or the hash
 * of any known block (-5 "Block not found"; a malformed hash gives the -8 of the hash parser). Takes cs_main.
 */
const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman);

/** The difficulty of the entry's compact bits: how many times harder than bits 0x1d00ffff. */
double ComputeDifficulty(const CBlockIndex& blockindex);

/**
 * The header object of `blockindex` seen from `tip`: confirmations and the next block count along the tip's
 * chain; a null tip (an empty chain) gives -1 confirmations. Takes cs_main only to copy the transaction count.
 */
UniValue headerToJSON(const CBlockIndex* tip, const CBlockIndex& blockindex, const uint256& pow_limit);

#endif // QUENTA_RPC_BLOCKCHAIN_H
