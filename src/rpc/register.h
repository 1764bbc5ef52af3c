// The node's RPC command groups. Start-up adds each group to the dispatch
// table once, in a fixed order, before the RPC server runs.
//
// Thread-safety: call only while the RPC server is not running.
#ifndef QUENTA_RPC_REGISTER_H
#define QUENTA_RPC_REGISTER_H

class CRPCTable;

void RegisterFeeRPCCommands(CRPCTable& table);
void RegisterMempoolRPCCommands(CRPCTable& table);
void RegisterMiningRPCCommands(CRPCTable& table);
void RegisterNodeRpcMethods(CRPCTable& table);
void RegisterNetworkRpcMethods(CRPCTable& table);
void RegisterOutputScriptRpcMethods(CRPCTable& table);
void RegisterRawTransactionRPCCommands(CRPCTable& table);
void RegisterMessageSigningRpcMethods(CRPCTable& table);
void RegisterSignerRPCCommands(CRPCTable& table);
void RegisterTxOutProofRpcMethods(CRPCTable& table);

#endif // QUENTA_RPC_REGISTER_H
