// An RPC table for unit tests of command groups: the process-wide RPC server
// state is reset and out of warm-up, unknown options are accepted, and every
// result is held against its description (-rpcdoccheck). Requests carry the
// context the test gives them.
//
// Thread-safety: for one test thread; the server state and the option
// registry are process-wide and are reset when the table is destroyed.
#ifndef QUENTA_TEST_UTIL_RPC_TABLE_H
#define QUENTA_TEST_UTIL_RPC_TABLE_H

#include <common/args.h>
#include <json/univalue.h>
#include <rpc/request.h>
#include <rpc/server.h>

#include <gtest/gtest.h>

#include <any>
#include <string>

namespace test {

class RPCTestTable
{
public:
    RPCTestTable()
    {
        ResetRPCServerStateForTesting();
        FinishRPCWarmup();
        g_option_registry.ResetRegistry();
        g_option_registry.SetUnknownOptionFlags(ArgsManager::ANY_VALUE);
        g_option_registry.ForceSetOption("-rpcdoccheck", "1");
    }
    ~RPCTestTable()
    {
        g_option_registry.ResetRegistry();
        ResetRPCServerStateForTesting();
    }
    RPCTestTable(const RPCTestTable&) = delete;
    RPCTestTable& operator=(const RPCTestTable&) = delete;

    /** Runs `method` with the parameters written as JSON text; a JSON-RPC error is thrown as its object. */
    UniValue Call(const std::string& method, const std::string& params, const std::any& context) const
    {
        JSONRPCRequest request;
        request.method = method;
        EXPECT_TRUE(request.params.Parse(params)) << params;
        request.context = context;
        return table.executeRequest(request);
    }

    CRPCTable table;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_RPC_TABLE_H
