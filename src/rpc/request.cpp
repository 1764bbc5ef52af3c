#include <rpc/request.h>

UniValue MakeJSONRPCError(int32_t code, const std::string& message)
{
    UniValue error{UniValue::VOBJ};
    error.AppendKeyValue("code", code);
    error.AppendKeyValue("message", message);
    return error;
}
