// The command groups whose methods have not landed yet: each adds nothing.
// A group's line goes when its own source file defines it.
#include <rpc/register.h>

void RegisterFeeRPCCommands(CRPCTable&) {}
void RegisterOutputScriptRpcMethods(CRPCTable&) {}
void RegisterRawTransactionRPCCommands(CRPCTable&) {}
void RegisterMessageSigningRpcMethods(CRPCTable&) {}
void RegisterSignerRPCCommands(CRPCTable&) {}
void RegisterTxOutProofRpcMethods(CRPCTable&) {}
