// The network methods: the peer statistics, the node's network status and
// traffic, the switch for all peer-to-peer activity, and the manual steering
// of connections (added nodes, one-shot and test connections, disconnection
// and raw messages to a peer).
//
// The handlers keep no state; each call to the connection or peer manager is
// atomic by itself, so a reply combines several moments.
#include <chainparams.h>
#include <clientversion.h>
#include <core_io.h>
#include <kernel/cs_main.h>
#include <net.h>
#include <net_local_addresses.h>
#include <net_node.h>
#include <net_peer_stats.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/connection_types.h>
#include <node/context.h>
#include <node/user_agent.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <protocol.h>
#include <rpc/command.h>
#include <rpc/help_texts.h>
#include <rpc/method.h>
#include <rpc/net.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/semaphore.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED{RPCArg::Requirement::REQUIRED};

/** The longest message type a P2P header can carry. */
constexpr size_t MAX_MSG_TYPE_LENGTH{12};
/** The local service bit of the encrypted transport. */
constexpr uint64_t V2_TRANSPORT_SERVICE{NODE_P2P_V2};

const std::array<std::string_view, 7> ConnectionTypeHelpList{
    "outbound-full-relay (default automatic connections)",
    "block-relay-only (does not relay transactions or addresses)",
    "inbound (initiated by the peer)",
    "manual (added via addnode RPC or -addnode/-connect configuration options)",
    "addr-fetch (short-lived automatic connection for soliciting addresses)",
    "feeler (short-lived automatic connection for testing addresses)",
    "private-broadcast (short-lived automatic connection for broadcasting privacy-sensitive transactions)",
};

const std::array<std::string_view, 3> TransportTypeHelpList{
    "detecting (peer could be v1 or v2)",
    "v1 (plaintext transport protocol)",
    "v2 (BIP324 encrypted transport protocol)",
};

std::string EpochPhrase(std::string_view suffix)
{
    return "The " + std::string{UNIX_EPOCH_TIME} + std::string{suffix};
}

/** The names of the set service bits, as a JSON array of strings. */
UniValue ServiceNamesJSON(uint64_t services)
{
    UniValue names{UniValue::VARR};
    for (std::string& name : ServiceFlagsToStrings(services)) names.Append(std::move(name));
    return names;
}

/** Whole seconds of a node-clock time point, truncated toward zero. */
int64_t WholeSeconds(NodeClock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

double Seconds(std::chrono::nanoseconds duration)
{
    return static_cast<double>(duration.count()) / 1e9;
}

/** The non-zero byte counts of the map in its (ascending) key order. */
UniValue BytesPerMessage(const mapMsgTypeSize& counts)
{
    UniValue object{UniValue::VOBJ};
    for (const auto& [type, bytes] : counts) {
        if (bytes != 0) object.AppendKeyValue(type, bytes);
    }
    return object;
}

bool HasV2Support(const CConnman& connman)
{
    return (static_cast<uint64_t>(connman.GetLocalServices()) & V2_TRANSPORT_SERVICE) != 0;
}

} // namespace

UniValue PeerInfoEntry(const PeerConnectionStats& stats, const PeerSyncStats& sync)
{
    UniValue entry{UniValue::VOBJ};
    entry.SetKeyValue("id", int64_t{stats.m_node_id});
    entry.SetKeyValue("addr", stats.m_addr_name);
    if (stats.m_addr_bind.IsValid()) entry.SetKeyValue("addrbind", stats.m_addr_bind.ToAddrPortString());
    if (!stats.m_addr_local.empty()) entry.SetKeyValue("addrlocal", stats.m_addr_local);
    entry.SetKeyValue("network", GetNetworkDisplayName(stats.m_network));
    if (stats.m_mapped_as != 0) entry.SetKeyValue("mapped_as", uint64_t{stats.m_mapped_as});
    const uint64_t services{static_cast<uint64_t>(sync.their_services)};
    entry.SetKeyValue("services", strprintf("%016x", services));
    entry.SetKeyValue("servicesnames", ServiceNamesJSON(services));
    entry.SetKeyValue("relaytxes", sync.relays_txs);
    entry.SetKeyValue("last_inv_sequence", sync.last_inv_sequence);
    entry.SetKeyValue("inv_to_send", int64_t{sync.inv_queue_size});
    entry.SetKeyValue("lastsend", WholeSeconds(stats.m_last_send));
    entry.SetKeyValue("lastrecv", WholeSeconds(stats.m_last_recv));
    entry.SetKeyValue("last_transaction", int64_t{stats.m_last_tx_time.count()});
    entry.SetKeyValue("last_block", int64_t{stats.m_last_block_time.count()});
    entry.SetKeyValue("bytessent", stats.m_bytes_sent);
    entry.SetKeyValue("bytesrecv", stats.m_bytes_recv);
    entry.SetKeyValue("conntime", WholeSeconds(stats.m_connected));
    entry.SetKeyValue("timeoffset", int64_t{sync.time_offset.count()});
    if (stats.m_last_ping.count() > 0) entry.SetKeyValue("pingtime", Seconds(stats.m_last_ping));
    if (stats.m_min_ping != std::chrono::nanoseconds::max()) entry.SetKeyValue("minping", Seconds(stats.m_min_ping));
    if (sync.ping_wait.count() > 0) entry.SetKeyValue("pingwait", Seconds(sync.ping_wait));
    entry.SetKeyValue("version", int64_t{stats.m_version});
    entry.SetKeyValue("subver", stats.m_clean_subver);
    entry.SetKeyValue("inbound", stats.m_inbound);
    entry.SetKeyValue("bip152_hb_to", stats.m_hb_to);
    entry.SetKeyValue("bip152_hb_from", stats.m_hb_from);
    entry.SetKeyValue("presynced_headers", sync.presync_height);
    entry.SetKeyValue("synced_headers", int64_t{sync.sync_height});
    entry.SetKeyValue("synced_blocks", int64_t{sync.common_height});
    UniValue heights{UniValue::VARR};
    for (const int32_t height : sync.heights_in_flight) heights.Append(int64_t{height});
    entry.SetKeyValue("inflight", std::move(heights));
    entry.SetKeyValue("addr_relay_enabled", sync.addr_relay_enabled);
    entry.SetKeyValue("addr_processed", sync.addr_processed);
    entry.SetKeyValue("addr_rate_limited", sync.addr_rate_limited);
    UniValue permissions{UniValue::VARR};
    for (std::string& name : NetPermissionsToStrings(stats.m_permissions)) permissions.Append(std::move(name));
    entry.SetKeyValue("permissions", std::move(permissions));
    entry.SetKeyValue("minfeefilter", AmountToUniv(sync.fee_filter_received));
    entry.SetKeyValue("bytessent_per_msg", BytesPerMessage(stats.m_bytes_sent_per_type));
    entry.SetKeyValue("bytesrecv_per_msg", BytesPerMessage(stats.m_bytes_recv_per_type));
    entry.SetKeyValue("connection_type", ConnectionTypeName(stats.m_conn_type));
    entry.SetKeyValue("transport_protocol_type", TransportTypeName(stats.m_transport));
    entry.SetKeyValue("session_id", stats.m_session_id);
    return entry;
}

namespace {

RPCMethod getconnectioncount()
{
    return RPCMethod{
        "getconnectioncount",
        "Returns the number of connections to other nodes.\n",
        {},
        RPCResult{RType::NUM, "", "The connection count"},
        RPCExamples{CliHelpExample("getconnectioncount", "") + JsonRpcHelpExample("getconnectioncount", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            return uint64_t{connman.GetNodeCount(PeerDirection::Both)};
        }};
}

RPCMethod ping()
{
    return RPCMethod{
        "ping",
        "Requests that a ping be sent to all other nodes, to measure ping time.\n"
        "Results are provided in getpeerinfo.\n"
        "Ping command is handled in queue with all other commands, so it measures processing backlog, not just network ping.\n",
        {},
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{CliHelpExample("ping", "") + JsonRpcHelpExample("ping", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            EnsureNodePeerman(EnsureAnyNodeContext(request.context)).RequestPingAll();
            return UniValue{};
        }};
}

RPCMethod getpeerinfo()
{
    const std::string bytes_recv_help{
        "The total bytes received aggregated by message type\n"
        "When a message type is not listed in this json object, the bytes received are 0.\n"
        "Only known message types can appear as keys in the object and all bytes received\n"
        "of unknown message types are listed under '" +
        OTHER_MESSAGE_TYPE + "'."};
    return RPCMethod{
        "getpeerinfo",
        "Returns data about each connected network peer as a json array of objects.",
        {},
        RPCResult{
            RType::ARR, "", "",
            {{RType::OBJ, "", "",
              {
                  {RType::NUM, "id", "Peer index"},
                  {RType::STR, "addr", "(host:port) The IP address/hostname optionally followed by :port of the peer"},
                  {RType::STR, "addrbind", /*optional=*/true, "(ip:port) Bind address of the connection to the peer"},
                  {RType::STR, "addrlocal", /*optional=*/true, "(ip:port) Local address as reported by the peer"},
                  {RType::STR, "network", "Network (" + JoinStrings(GetNetworkNameList(/*append_unroutable=*/true), ", ") + ")"},
                  {RType::NUM, "mapped_as", /*optional=*/true,
                   "Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for diversifying\n"
                   "peer selection (only displayed if the -asmap config option is set)"},
                  {RType::STR_HEX, "services", "The services offered"},
                  {RType::ARR, "servicesnames", "the services offered, in human-readable form",
                   {{RType::STR, "SERVICE_NAME", "the service name if it is recognised"}}},
                  {RType::BOOL, "relaytxes", "Whether we relay transactions to this peer"},
                  {RType::NUM, "last_inv_sequence", "Mempool sequence number of this peer's last INV"},
                  {RType::NUM, "inv_to_send", "How many txs we have queued to announce to this peer"},
                  {RType::UNIX_TIME, "lastsend", EpochPhrase(" of the last send")},
                  {RType::UNIX_TIME, "lastrecv", EpochPhrase(" of the last receive")},
                  {RType::UNIX_TIME, "last_transaction", EpochPhrase(" of the last valid transaction received from this peer")},
                  {RType::UNIX_TIME, "last_block", EpochPhrase(" of the last block received from this peer")},
                  {RType::NUM, "bytessent", "The total bytes sent"},
                  {RType::NUM, "bytesrecv", "The total bytes received"},
                  {RType::UNIX_TIME, "conntime", EpochPhrase(" of the connection")},
                  {RType::NUM, "timeoffset", "The time offset in seconds"},
                  {RType::NUM, "pingtime", /*optional=*/true, "The last ping time in seconds, if any"},
                  {RType::NUM, "minping", /*optional=*/true, "The minimum observed ping time in seconds, if any"},
                  {RType::NUM, "pingwait", /*optional=*/true, "The duration in seconds of an outstanding ping (if non-zero)"},
                  {RType::NUM, "version", "The peer version, such as 70001"},
                  {RType::STR, "subver", "The string version"},
                  {RType::BOOL, "inbound", "Inbound (true) or Outbound (false)"},
                  {RType::BOOL, "bip152_hb_to", "Whether we selected peer as (compact blocks) high-bandwidth peer"},
                  {RType::BOOL, "bip152_hb_from", "Whether peer selected us as (compact blocks) high-bandwidth peer"},
                  {RType::NUM, "presynced_headers",
                   "The current height of header pre-synchronization with this peer, or -1 if no low-work sync is in progress"},
                  {RType::NUM, "synced_headers", "The last header we have in common with this peer"},
                  {RType::NUM, "synced_blocks", "The last block we have in common with this peer"},
                  {RType::ARR, "inflight", "",
                   {{RType::NUM, "n", "The heights of blocks we're currently asking from this peer"}}},
                  {RType::BOOL, "addr_relay_enabled", "Whether we participate in address relay with this peer"},
                  {RType::NUM, "addr_processed", "The total number of addresses processed, excluding those dropped due to rate limiting"},
                  {RType::NUM, "addr_rate_limited", "The total number of addresses dropped due to rate limiting"},
                  {RType::ARR, "permissions", "Any special permissions that have been granted to this peer",
                   {{RType::STR, "permission_type", JoinStrings(PermissionHelpTexts, ",\n") + ".\n"}}},
                  {RType::AMOUNT, "minfeefilter", "The minimum fee rate for transactions this peer accepts"},
                  {RType::OBJ_MAP, "bytessent_per_msg", "",
                   {{RType::NUM, "msg",
                     "The total bytes sent aggregated by message type\n"
                     "When a message type is not listed in this json object, the bytes sent are 0.\n"
                     "Only known message types can appear as keys in the object."}}},
                  {RType::OBJ_MAP, "bytesrecv_per_msg", "", {{RType::NUM, "msg", bytes_recv_help}}},
                  {RType::STR, "connection_type",
                   "Type of connection: \n" + JoinStrings(ConnectionTypeHelpList, ",\n") +
                       ".\nPlease note this output is unlikely to be stable in upcoming releases as we iterate to\n"
                       "best capture connection behaviors."},
                  {RType::STR, "transport_protocol_type",
                   "Type of transport protocol: \n" + JoinStrings(TransportTypeHelpList, ",\n") + ".\n"},
                  {RType::STR, "session_id",
                   "The session ID for this connection, or \"\" if there is none (\"v2\" transport protocol only).\n"},
              }}}},
        RPCExamples{CliHelpExample("getpeerinfo", "") + JsonRpcHelpExample("getpeerinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureNodeConnman(node)};
            const PeerManager& peerman{EnsureNodePeerman(node)};

            // The node-list lock is held only while the records are copied.
            std::vector<PeerConnectionStats> snapshot;
            connman.GetNodeStats(snapshot);

            UniValue peers{UniValue::VARR};
            for (const PeerConnectionStats& stats : snapshot) {
                PeerSyncStats sync;
                // Gone since the snapshot: no entry.
                if (!peerman.GetPeerSyncStats(stats.m_node_id, sync)) continue;
                peers.Append(PeerInfoEntry(stats, sync));
            }
            return peers;
        }};
}

RPCMethod addnode()
{
    return RPCMethod{
        "addnode",
        "Attempts to add or remove a node from the addnode list.\n"
        "Or try a connection to a node once.\n"
        "Nodes added using addnode (or -connect) are protected from DoS disconnection and are not required to be\n"
        "full nodes/support SegWit as other outbound peers are (though such peers will not be synced from).\n" +
            strprintf("Addnode connections are limited to %u at a time", MAX_ADDNODE_CONNECTIONS) +
            " and are counted separately from the -maxconnections limit.\n",
        {
            {"node", Type::STR, REQUIRED, "The IP address/hostname optionally followed by :port of the peer to connect to"},
            {"command", Type::STR, REQUIRED,
             "'add' to add a node to the list, 'remove' to remove a node from the list, 'onetry' to try a connection to the node once"},
            {"v2transport", Type::BOOL, RPCArg::DefaultHint{"set by -v2transport"},
             "Attempt to connect using BIP324 v2 transport protocol (ignored for 'remove' command)"},
        },
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{CliHelpExample("addnode", "\"192.168.0.6:8333\" \"onetry\" true") +
                    JsonRpcHelpExample("addnode", "\"192.168.0.6:8333\", \"onetry\", true")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::string_view command{self.ArgValue<std::string_view>("command")};
            if (command != "add" && command != "remove" && command != "onetry") throw std::runtime_error{self.ToString()};

            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};

            const std::string node_text{self.ArgValue<std::string_view>("node")};
            if (TrimStringView(node_text).empty()) {
                throw MakeJSONRPCError(RPC_INVALID_PARAMETER, "Error: Node address cannot be empty");
            }

            const bool v2_support{HasV2Support(connman)};
            const std::optional<bool> v2_asked{self.OptionalArg<bool>("v2transport")};
            if (v2_asked.value_or(false) && !v2_support) {
                throw MakeJSONRPCError(RPC_INVALID_PARAMETER, "Error: v2transport requested but not enabled (see -v2transport)");
            }
            const bool use_v2{v2_asked.value_or(v2_support)};

            if (command == "onetry") {
                connman.OpenOutboundConnection(CAddress{}, /*count_failure=*/false, SemaphoreGrant{}, node_text,
                                               ConnectionType::MANUAL, use_v2);
            } else if (command == "add") {
                if (!connman.AddAddedNode(AddedNodeEntry{node_text, use_v2})) {
                    throw MakeJSONRPCError(RPC_CLIENT_NODE_ALREADY_ADDED, "Error: Node already added");
                }
            } else if (!connman.RemoveAddedNodeEntry(node_text)) {
                throw MakeJSONRPCError(RPC_CLIENT_NODE_NOT_ADDED,
                                       "Error: Node could not be removed. It has not been added previously.");
            }
            return UniValue{};
        }};
}

RPCMethod addconnection()
{
    return RPCMethod{
        "addconnection",
        "Open an outbound connection to a specified node. This RPC is for testing only.\n",
        {
            {"address", Type::STR, REQUIRED, "The IP address and port to attempt connecting to."},
            {"connection_type", Type::STR, REQUIRED,
             "Type of connection to open (\"outbound-full-relay\", \"block-relay-only\", \"addr-fetch\" or \"feeler\")."},
            {"v2transport", Type::BOOL, REQUIRED, "Attempt to connect using BIP324 v2 transport protocol"},
        },
        RPCResult{RType::OBJ, "", "",
                  {
                      {RType::STR, "address", "Address of newly added connection."},
                      {RType::STR, "connection_type", "Type of connection opened."},
                  }},
        RPCExamples{CliHelpExample("addconnection", "\"192.168.0.6:8333\" \"outbound-full-relay\" true") +
                    JsonRpcHelpExample("addconnection", "\"192.168.0.6:8333\", \"outbound-full-relay\", true")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            if (CurrentChainParams().GetChainType() != ChainType::CHAIN_REGTEST) {
                throw std::runtime_error{"addconnection is for regression testing (-regtest mode) only."};
            }
            const std::string address{self.ArgValue<std::string_view>("address")};
            const std::string type_text{TrimStringView(self.ArgValue<std::string_view>("connection_type"))};
            ConnectionType type;
            if (type_text == "outbound-full-relay") {
                type = ConnectionType::OUTBOUND_FULL_RELAY;
            } else if (type_text == "block-relay-only") {
                type = ConnectionType::BLOCK_RELAY_ONLY;
            } else if (type_text == "addr-fetch") {
                type = ConnectionType::ADDR_FETCH;
            } else if (type_text == "feeler") {
                type = ConnectionType::FEELER;
            } else {
                throw MakeJSONRPCError(RPC_INVALID_PARAMETER, self.ToString());
            }
            const bool use_v2{self.ArgValue<bool>("v2transport")};

            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            if (use_v2 && !HasV2Support(connman)) {
                throw MakeJSONRPCError(RPC_INVALID_PARAMETER,
                                       "Error: Adding v2transport connections requires -v2transport init flag to be set.");
            }
            if (!connman.AddConnectionOfType(address, type, use_v2)) {
                throw MakeJSONRPCError(RPC_CLIENT_NODE_CAPACITY_REACHED, "Error: Already at capacity for specified connection type.");
            }
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("address", address);
            result.AppendKeyValue("connection_type", type_text);
            return result;
        }};
}

RPCMethod disconnectnode()
{
    return RPCMethod{
        "disconnectnode",
        "Immediately disconnects from the specified peer node.\n"
        "\nStrictly one out of 'address' and 'nodeid' can be provided to identify the node.\n"
        "\nTo disconnect by nodeid, either set 'address' to the empty string, or call using the named 'nodeid' argument only.\n",
        {
            {"address", Type::STR, RPCArg::DefaultHint{"fallback to nodeid"}, "The IP address/port of the node"},
            {"nodeid", Type::NUM, RPCArg::DefaultHint{"fallback to address"}, "The node ID (see getpeerinfo for node IDs)"},
        },
        RPCResult{RType::JSON_NULL, "", ""},
        RPCExamples{CliHelpExample("disconnectnode", "\"192.168.0.6:8333\"") + CliHelpExample("disconnectnode", "\"\" 1") +
                    JsonRpcHelpExample("disconnectnode", "\"192.168.0.6:8333\"") +
                    JsonRpcHelpExample("disconnectnode", "\"\", 1")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            const std::optional<std::string_view> address{self.OptionalArg<std::string_view>("address")};
            const std::optional<int64_t> id{self.OptionalArg<int64_t>("nodeid")};

            bool found;
            if (address && !id) {
                found = connman.DisconnectNode(std::string{*address});
            } else if (id && (!address || address->empty())) {
                found = connman.DisconnectNode(NodeId{*id});
            } else {
                throw MakeJSONRPCError(RPC_INVALID_PARAMS, "Only one of address and nodeid should be provided.");
            }
            if (!found) throw MakeJSONRPCError(RPC_CLIENT_NODE_NOT_CONNECTED, "Node not found in connected nodes");
            return UniValue{};
        }};
}

RPCMethod getaddednodeinfo()
{
    return RPCMethod{
        "getaddednodeinfo",
        "Returns information about the given added node, or all added nodes\n"
        "(note that onetry addnodes are not listed here)\n",
        {{"node", Type::STR, RPCArg::DefaultHint{"all nodes"},
          "If provided, return information about this specific node, otherwise all nodes are returned."}},
        RPCResult{RType::ARR, "", "",
                  {{RType::OBJ, "", "",
                    {
                        {RType::STR, "addednode", "The node IP address or name (as provided to addnode)"},
                        {RType::BOOL, "connected", "If connected"},
                        {RType::ARR, "addresses", "Only when connected = true",
                         {{RType::OBJ, "", "",
                           {
                               {RType::STR, "address", "The quenta server IP and port we're connected to"},
                               {RType::STR, "connected", "connection, inbound or outbound"},
                           }}}},
                    }}}},
        RPCExamples{CliHelpExample("getaddednodeinfo", "\"192.168.0.201\"") +
                    JsonRpcHelpExample("getaddednodeinfo", "\"192.168.0.201\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            std::vector<AddedNodeReport> rows{connman.ListAddedNodes(/*include_connected=*/true)};

            if (const std::optional<std::string_view> wanted{self.OptionalArg<std::string_view>("node")}) {
                const auto match{std::ranges::find_if(rows, [&](const AddedNodeReport& row) { return row.entry.destination == *wanted; })};
                if (match == rows.end()) throw MakeJSONRPCError(RPC_CLIENT_NODE_NOT_ADDED, "Error: Node has not been added.");
                rows = {*match};
            }

            UniValue result{UniValue::VARR};
            for (const AddedNodeReport& row : rows) {
                UniValue object{UniValue::VOBJ};
                object.AppendKeyValue("addednode", row.entry.destination);
                object.AppendKeyValue("connected", row.connected);
                UniValue addresses{UniValue::VARR};
                if (row.connected) {
                    UniValue address{UniValue::VOBJ};
                    address.AppendKeyValue("address", row.resolved.ToAddrPortString());
                    address.AppendKeyValue("connected", row.inbound ? "inbound" : "outbound");
                    addresses.Append(std::move(address));
                }
                object.AppendKeyValue("addresses", std::move(addresses));
                result.Append(std::move(object));
            }
            return result;
        }};
}

RPCMethod getnettotals()
{
    return RPCMethod{
        "getnettotals",
        "Returns information about network traffic, including bytes in, bytes out,\n"
        "and current system time.",
        {},
        RPCResult{RType::OBJ, "", "",
                  {
                      {RType::NUM, "totalbytesrecv", "Total bytes received"},
                      {RType::NUM, "totalbytessent", "Total bytes sent"},
                      {RType::UNIX_TIME, "timemillis", "Current system " + std::string{UNIX_EPOCH_TIME} + " in milliseconds"},
                      {RType::OBJ, "uploadtarget", "",
                       {
                           {RType::NUM, "timeframe", "Length of the measuring timeframe in seconds"},
                           {RType::NUM, "target", "Target in bytes"},
                           {RType::BOOL, "target_reached", "True if target is reached"},
                           {RType::BOOL, "serve_historical_blocks", "True if serving historical blocks"},
                           {RType::NUM, "bytes_left_in_cycle", "Bytes left in current time cycle"},
                           {RType::NUM, "time_left_in_cycle", "Seconds left in current time cycle"},
                       }},
                  }},
        RPCExamples{CliHelpExample("getnettotals", "") + JsonRpcHelpExample("getnettotals", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("totalbytesrecv", connman.GetTotalBytesRecv());
            result.AppendKeyValue("totalbytessent", connman.GetTotalBytesSent());
            // The wall clock, never the mockable node clock.
            const auto wall{std::chrono::system_clock::now().time_since_epoch()};
            result.AppendKeyValue("timemillis", int64_t{std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()});

            UniValue target{UniValue::VOBJ};
            target.AppendKeyValue("timeframe", int64_t{CConnman::UploadCycleLength().count()});
            target.AppendKeyValue("target", connman.GetMaxOutboundTarget());
            target.AppendKeyValue("target_reached", connman.OutboundTargetReached(/*historical_block_serving=*/false));
            target.AppendKeyValue("serve_historical_blocks", !connman.OutboundTargetReached(/*historical_block_serving=*/true));
            target.AppendKeyValue("bytes_left_in_cycle", connman.GetOutboundTargetBytesLeft());
            target.AppendKeyValue("time_left_in_cycle", int64_t{connman.GetMaxOutboundTimeLeftInCycle().count()});
            result.AppendKeyValue("uploadtarget", std::move(target));
            return result;
        }};
}

RPCResult InvBucketResultDoc()
{
    return {RType::OBJ, "inbound/outbound", "connection direction",
            {
                {RType::NUM, "backlog", "number of queued txs to announce"},
                {RType::NUM, "count_tok", "tokens available to be consumed per-transaction"},
                {RType::NUM, "size_tok", "tokens available to be consumed per-byte"},
            }};
}

UniValue InvBucketJSON(size_t backlog, double count_tokens, double size_tokens)
{
    UniValue bucket{UniValue::VOBJ};
    bucket.AppendKeyValue("backlog", uint64_t{backlog});
    bucket.AppendKeyValue("count_tok", count_tokens);
    bucket.AppendKeyValue("size_tok", size_tokens);
    return bucket;
}

RPCMethod getnetworkinfo()
{
    const std::string fee_unit{" in " + std::string{COIN_TICKER} + "/kvB"};
    RPCResult warnings_doc{
        IsRPCDeprecationEnabled("warnings")
            ? RPCResult{RType::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"}
            : RPCResult{RType::ARR, "warnings",
                        "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as a single string)",
                        {{RType::STR, "", "warning"}}}};
    return RPCMethod{
        "getnetworkinfo",
        "Returns an object containing various state info regarding P2P networking.\n",
        {},
        RPCResult{
            RType::OBJ, "", "",
            {
                {RType::NUM, "version", "the server version"},
                {RType::STR, "subversion", "the server subversion string"},
                {RType::NUM, "protocolversion", "the protocol version"},
                {RType::STR_HEX, "localservices", "the services we offer to the network"},
                {RType::ARR, "localservicesnames", "the services we offer to the network, in human-readable form",
                 {{RType::STR, "SERVICE_NAME", "the service name"}}},
                {RType::BOOL, "localrelay", "true if transaction relay is requested from peers"},
                {RType::NUM, "timeoffset", "the time offset"},
                {RType::NUM, "tx_send_rate", "configured target for maximum number of transactions per second to send to inbound peers"},
                {RType::OBJ_MAP, "inv_buckets", "", {InvBucketResultDoc()}},
                {RType::NUM, "connections", "the total number of connections"},
                {RType::NUM, "connections_in", "the number of inbound connections"},
                {RType::NUM, "connections_out", "the number of outbound connections"},
                {RType::BOOL, "networkactive", "whether p2p networking is enabled"},
                {RType::ARR, "networks", "information per network",
                 {{RType::OBJ, "", "",
                   {
                       {RType::STR, "name", "network (" + JoinStrings(GetNetworkNameList(), ", ") + ")"},
                       {RType::BOOL, "limited", "is the network limited using -onlynet?"},
                       {RType::BOOL, "reachable", "is the network reachable?"},
                       {RType::STR, "proxy", "(\"host:port\") the proxy that is used for this network, or empty if none"},
                       {RType::BOOL, "proxy_randomize_credentials", "Whether randomized credentials are used"},
                   }}}},
                {RType::STR_HEX, "asmap_version", /*optional=*/true,
                 "the SHA256 hash of the asmap data used for IP bucketing (only displayed if the -asmap config option is set)"},
                {RType::AMOUNT, "relayfee", "minimum relay fee rate for transactions" + fee_unit},
                {RType::AMOUNT, "incrementalfee", "minimum fee rate increment for mempool limiting or replacement" + fee_unit},
                {RType::ARR, "localaddresses", "list of local addresses",
                 {{RType::OBJ, "", "",
                   {
                       {RType::STR, "address", "network address"},
                       {RType::NUM, "port", "network port"},
                       {RType::NUM, "score", "relative score"},
                   }}}},
                std::move(warnings_doc),
            }},
        RPCExamples{CliHelpExample("getnetworkinfo", "") + JsonRpcHelpExample("getnetworkinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            LOCK(cs_main);
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("version", CLIENT_VERSION);
            result.AppendKeyValue("subversion", node::g_user_agent);
            result.AppendKeyValue("protocolversion", PROTOCOL_VERSION);

            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureNodeConnman(node)};
            const uint64_t services{static_cast<uint64_t>(connman.GetLocalServices())};
            result.AppendKeyValue("localservices", strprintf("%016x", services));
            result.AppendKeyValue("localservicesnames", ServiceNamesJSON(services));

            const PeerManagerSummary summary{EnsureNodePeerman(node).GetSummary()};
            result.AppendKeyValue("localrelay", !summary.blocks_only);
            result.AppendKeyValue("timeoffset", int64_t{summary.time_offset.count()});
            result.AppendKeyValue("tx_send_rate", int64_t{summary.tx_send_rate});
            UniValue buckets{UniValue::VOBJ};
            buckets.AppendKeyValue("inbound", InvBucketJSON(summary.inbound_backlog, summary.inbound_count_tokens,
                                                            summary.inbound_size_tokens));
            buckets.AppendKeyValue("outbound", InvBucketJSON(summary.outbound_backlog, summary.outbound_count_tokens,
                                                             summary.outbound_size_tokens));
            result.AppendKeyValue("inv_buckets", std::move(buckets));

            result.AppendKeyValue("networkactive", connman.IsNetworkActive());
            result.AppendKeyValue("connections", uint64_t{connman.GetNodeCount(PeerDirection::Both)});
            result.AppendKeyValue("connections_in", uint64_t{connman.GetNodeCount(PeerDirection::In)});
            result.AppendKeyValue("connections_out", uint64_t{connman.GetNodeCount(PeerDirection::Out)});

            UniValue networks{UniValue::VARR};
            for (int n{0}; n < NET_MAX; ++n) {
                const auto net{static_cast<Network>(n)};
                if (net == NET_UNROUTABLE || net == NET_INTERNAL) continue;
                const std::optional<Proxy> proxy{GetNetworkProxy(net)};
                UniValue object{UniValue::VOBJ};
                object.AppendKeyValue("name", GetNetworkDisplayName(net));
                object.AppendKeyValue("limited", !g_reachable_networks.Contains(net));
                object.AppendKeyValue("reachable", g_reachable_networks.Contains(net));
                object.AppendKeyValue("proxy", proxy ? proxy->ToString() : std::string{});
                object.AppendKeyValue("proxy_randomize_credentials", proxy && proxy->m_randomize_credentials);
                networks.Append(std::move(object));
            }
            result.AppendKeyValue("networks", std::move(networks));

            const NetGroupManager& netgroupman{*CHECK_NONFATAL(node.netgroupman)};
            if (netgroupman.UsingASMap()) result.AppendKeyValue("asmap_version", HexStr(netgroupman.GetAsmapVersion()));

            const CTxMemPool& mempool{EnsureAnyNodeMempool(request.context)};
            result.AppendKeyValue("relayfee", AmountToUniv(mempool.m_opts.min_relay_tx_fee.GetFeePerKvB()));
            result.AppendKeyValue("incrementalfee", AmountToUniv(mempool.m_opts.incremental_relay_fee.GetFeePerKvB()));

            UniValue local{UniValue::VARR};
            {
                LOCK(g_local_addresses_mutex);
                for (const auto& [address, info] : g_local_addresses) {
                    UniValue object{UniValue::VOBJ};
                    object.AppendKeyValue("address", address.ToAddrString());
                    object.AppendKeyValue("port", uint64_t{info.port});
                    object.AppendKeyValue("score", int64_t{info.score});
                    local.Append(std::move(object));
                }
            }
            result.AppendKeyValue("localaddresses", std::move(local));

            const bool deprecated{IsRPCDeprecationEnabled("warnings")};
            result.AppendKeyValue("warnings", node::GetWarningsForRpc(*CHECK_NONFATAL(node.warnings), deprecated));
            return result;
        }};
}

RPCMethod setnetworkactive()
{
    return RPCMethod{
        "setnetworkactive",
        "Disable/enable all p2p network activity.\n",
        {{"state", Type::BOOL, REQUIRED, "true to enable networking, false to disable"}},
        RPCResult{RType::BOOL, "", "The value that was passed in"},
        RPCExamples{""},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            connman.SetNetworkActive(self.ArgValue<bool>("state"));
            return connman.IsNetworkActive();
        }};
}

RPCMethod sendmsgtopeer()
{
    return RPCMethod{
        "sendmsgtopeer",
        "Send a p2p message to a peer specified by id.\n"
        "The message type and body must be provided, the message header will be generated.\n"
        "This RPC is for testing only.",
        {
            {"peer_id", Type::NUM, REQUIRED, "The peer to send the message to."},
            {"msg_type", Type::STR, REQUIRED, strprintf("The message type (maximum length %i)", MAX_MSG_TYPE_LENGTH)},
            {"msg", Type::STR_HEX, REQUIRED, "The serialized message body to send, in hex, without a message header"},
        },
        RPCResult{RType::OBJ, "", "", std::vector<RPCResult>{}},
        RPCExamples{CliHelpExample("sendmsgtopeer", "0 \"addr\" \"ffffff\"") +
                    JsonRpcHelpExample("sendmsgtopeer", "0 \"addr\" \"ffffff\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const auto peer_id{self.ArgValue<const UniValue&>("peer_id").GetInteger<int64_t>()};
            const std::string_view msg_type{self.ArgValue<std::string_view>("msg_type")};
            if (msg_type.size() > MAX_MSG_TYPE_LENGTH) {
                throw MakeJSONRPCError(RPC_INVALID_PARAMETER, strprintf("Error: msg_type too long, max length is %i", MAX_MSG_TYPE_LENGTH));
            }
            std::optional<std::vector<uint8_t>> body{ParseHexBytes(self.ArgValue<std::string_view>("msg"))};
            if (!body) throw MakeJSONRPCError(RPC_INVALID_PARAMETER, "Error parsing input for msg");

            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            CSerializedNetMsg message;
            message.payload = std::move(*body);
            message.msg_type = std::string{msg_type};
            const bool sent{connman.ForNode(peer_id, [&](CNode* node) {
                connman.PushMessage(node, std::move(message));
                return true;
            })};
            if (!sent) throw MakeJSONRPCError(RPC_MISC_ERROR, "Error: Could not send message to peer");
            return UniValue{UniValue::VOBJ};
        }};
}

} // namespace

void RegisterNetworkRpcMethods(CRPCTable& table)
{
    // In their final relative order; the ban, address-manager and AS-map methods join this table later.
    static const std::array<CRPCCommand, 11> commands{{
        {"network", &getconnectioncount},
        {"network", &ping},
        {"network", &getpeerinfo},
        {"network", &addnode},
        {"network", &disconnectnode},
        {"network", &getaddednodeinfo},
        {"network", &getnettotals},
        {"network", &getnetworkinfo},
        {"network", &setnetworkactive},
        {"hidden", &addconnection},
        {"hidden", &sendmsgtopeer},
    }};
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
