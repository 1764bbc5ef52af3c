// The command groups whose methods have not landed yet: each adds nothing.
// A group's line goes when its own source file defines it.
#include <rpc/register.h>

void RegisterFeeRPCCommands(CRPCTable&) {}
void RegisterMempoolRPCCommands(CRPCTable&) {}
void RegisterNetRPCCommands(CRPCTable&) {}
void RegisterOutputScriptRPCCommands(CRPCTable&) {}
void RegisterRawTransactionRPCCommands(CRPCTable&) {}
void RegisterSignMessageRPCCommands(CRPCTable&) {}
void RegisterSignerRPCCommands(CRPCTable&) {}
void RegisterTxoutProofRPCCommands(CRPCTable&) {}
