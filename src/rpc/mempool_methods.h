// The factories of the mempool RPC methods, for the mempool command table.
//
// Thread-safety: each factory is pure; see RPCMethod.
#ifndef QUENTA_RPC_MEMPOOL_METHODS_H
#define QUENTA_RPC_MEMPOOL_METHODS_H

#include <rpc/method.h>

RPCMethod sendrawtransaction();
RPCMethod testmempoolaccept();
RPCMethod getmempoolancestors();
RPCMethod getmempooldescendants();
RPCMethod getmempoolentry();
RPCMethod getmempoolinfo();
RPCMethod getrawmempool();

#endif // QUENTA_RPC_MEMPOOL_METHODS_H
