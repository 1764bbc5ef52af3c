// The mempool command table.
#include <rpc/command.h>
#include <rpc/mempool_methods.h>
#include <rpc/register.h>
#include <rpc/server.h>

#include <array>

void RegisterMempoolRPCCommands(CRPCTable& table)
{
    static const std::array<CRPCCommand, 7> commands{{
        {"rawtransactions", &sendrawtransaction},
        {"rawtransactions", &testmempoolaccept},
        {"blockchain", &getmempoolancestors},
        {"blockchain", &getmempooldescendants},
        {"blockchain", &getmempoolentry},
        {"blockchain", &getmempoolinfo},
        {"blockchain", &getrawmempool},
    }};
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
