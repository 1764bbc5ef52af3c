#include <node/connection_types.h>

#include <util/check.h>

namespace {
[[noreturn]] void UnknownType(const char* func)
{
    ReportAssertionFailure(__FILE__, __LINE__, func, "known connection or transport type");
}
} // namespace

std::string ConnectionTypeName(ConnectionType type)
{
    switch (type) {
    case ConnectionType::INBOUND: return "inbound";
    case ConnectionType::OUTBOUND_FULL_RELAY: return "outbound-full-relay";
    case ConnectionType::MANUAL: return "manual";
    case ConnectionType::FEELER: return "feeler";
    case ConnectionType::BLOCK_RELAY_ONLY: return "block-relay-only";
    case ConnectionType::ADDR_FETCH: return "addr-fetch";
    case ConnectionType::PRIVATE_BROADCAST: return "private-broadcast";
    }
    UnknownType(__func__);
}

std::string TransportTypeName(TransportType type)
{
    switch (type) {
    case TransportType::DETECTING: return "detecting";
    case TransportType::V1: return "v1";
    case TransportType::V2: return "v2";
    }
    UnknownType(__func__);
}

bool IsFullOrBlockRelayOutbound(ConnectionType type)
{
    switch (type) {
    case ConnectionType::OUTBOUND_FULL_RELAY:
    case ConnectionType::BLOCK_RELAY_ONLY:
        return true;
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
    case ConnectionType::FEELER:
    case ConnectionType::ADDR_FETCH:
    case ConnectionType::PRIVATE_BROADCAST:
        return false;
    }
    UnknownType(__func__);
}

bool IsFullOutboundOrManual(ConnectionType type)
{
    switch (type) {
    case ConnectionType::OUTBOUND_FULL_RELAY:
    case ConnectionType::MANUAL:
        return true;
    case ConnectionType::INBOUND:
    case ConnectionType::FEELER:
    case ConnectionType::BLOCK_RELAY_ONLY:
    case ConnectionType::ADDR_FETCH:
    case ConnectionType::PRIVATE_BROADCAST:
        return false;
    }
    UnknownType(__func__);
}

bool ExpectsServiceBits(ConnectionType type)
{
    switch (type) {
    case ConnectionType::OUTBOUND_FULL_RELAY:
    case ConnectionType::BLOCK_RELAY_ONLY:
    case ConnectionType::ADDR_FETCH:
    case ConnectionType::PRIVATE_BROADCAST:
        return true;
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
    case ConnectionType::FEELER:
        return false;
    }
    UnknownType(__func__);
}
