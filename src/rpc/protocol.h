// JSON-RPC error codes that RPC methods report.
//
// The values are part of the wire protocol: clients branch on them, so they
// never change. Thread-safety: constants only.
#ifndef QUENTA_RPC_PROTOCOL_H
#define QUENTA_RPC_PROTOCOL_H

#include <cstdint>

enum RPCErrorCode : int32_t {
    //! A value of the wrong JSON type, or an amount that does not parse or is out of range.
    RPC_TYPE_ERROR = -3,
    //! An address or key that is not valid.
    RPC_INVALID_ADDRESS_OR_KEY = -5,
    //! A parameter outside its allowed values.
    RPC_INVALID_PARAMETER = -8,
    //! Data that does not decode.
    RPC_DESERIALIZATION_ERROR = -22,
    //! A transaction or PSBT that failed a check.
    RPC_VERIFY_ERROR = -25,
    //! A transaction that the mempool rejected.
    RPC_VERIFY_REJECTED = -26,
    //! A transaction whose outputs are already unspent coins.
    RPC_VERIFY_ALREADY_IN_UTXO_SET = -27,
    //! The queue of transactions awaiting private broadcast is full.
    RPC_PRIVATE_BROADCAST_QUEUE_FULL = -37,
};

#endif // QUENTA_RPC_PROTOCOL_H
