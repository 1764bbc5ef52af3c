// JSON-RPC error codes that RPC methods report.
//
// The values are part of the wire protocol: clients branch on them, so they
// never change. Thread-safety: constants only.
#ifndef QUENTA_RPC_PROTOCOL_H
#define QUENTA_RPC_PROTOCOL_H

#include <cstdint>

enum RPCErrorCode : int32_t {
    //! The request is not a valid JSON-RPC request object.
    RPC_INVALID_REQUEST = -32600,
    //! No method of that name.
    RPC_METHOD_NOT_FOUND = -32601,
    //! The server lacks something it needs to serve the call.
    RPC_INTERNAL_ERROR = -32603,
    //! The body is not JSON.
    RPC_PARSE_ERROR = -32700,
    //! Any other failure.
    RPC_MISC_ERROR = -1,
    //! A value of the wrong JSON type, or an amount that does not parse or is out of range.
    RPC_TYPE_ERROR = -3,
    //! An address or key that is not valid.
    RPC_INVALID_ADDRESS_OR_KEY = -5,
    //! A parameter outside its allowed values.
    RPC_INVALID_PARAMETER = -8,
    //! The server is shutting down.
    RPC_CLIENT_NOT_CONNECTED = -9,
    //! Data that does not decode.
    RPC_DESERIALIZATION_ERROR = -22,
    //! A transaction or PSBT that failed a check.
    RPC_VERIFY_ERROR = -25,
    //! A transaction that the mempool rejected.
    RPC_VERIFY_REJECTED = -26,
    //! A transaction whose outputs are already unspent coins.
    RPC_VERIFY_ALREADY_IN_UTXO_SET = -27,
    //! The node is still starting up.
    RPC_IN_WARMUP = -28,
    //! The node runs without peer-to-peer networking.
    RPC_CLIENT_P2P_DISABLED = -31,
    //! The node runs without a mempool.
    RPC_CLIENT_MEMPOOL_DISABLED = -33,
    //! The queue of transactions awaiting private broadcast is full.
    RPC_PRIVATE_BROADCAST_QUEUE_FULL = -37,
    //! The wallet named by the request is not loaded or does not exist.
    RPC_WALLET_NOT_FOUND = -18,
    //! The parameters do not fit the method (for example two that exclude each other).
    RPC_INVALID_PARAMS = -32602,
    //! A database the method needs is not available.
    RPC_DATABASE_ERROR = -20,
    //! The node is in the added-node list already.
    RPC_CLIENT_NODE_ALREADY_ADDED = -23,
    //! The node is not in the added-node list.
    RPC_CLIENT_NODE_NOT_ADDED = -24,
    //! No connected peer matches.
    RPC_CLIENT_NODE_NOT_CONNECTED = -29,
    //! No connection slot of the asked type is free.
    RPC_CLIENT_NODE_CAPACITY_REACHED = -34,
};

#endif // QUENTA_RPC_PROTOCOL_H
