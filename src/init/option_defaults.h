// Defaults and limits of node options whose components read them at start-up
// (peer connections, indexes, Tor, REST, block import, ...). The option
// registry prints them in its help texts and parameter interaction and
// validation apply them, so they are kept in one place until each moves to
// the header of the component that owns it.
//
// Thread-safety: constants only.
#ifndef QUENTA_INIT_OPTION_DEFAULTS_H
#define QUENTA_INIT_OPTION_DEFAULTS_H

#include <cstdint>

// Storage, indexes and block import.
inline constexpr bool DEFAULT_PERSIST_MEMPOOL{true};
inline constexpr bool DEFAULT_COINSTATSINDEX{false};
/** "0": no block filter index; "1" or a bare -blockfilterindex: every filter type. */
inline constexpr char DEFAULT_BLOCKFILTERINDEX[]{"0"};
inline constexpr bool DEFAULT_STOPAFTERBLOCKIMPORT{false};
inline constexpr uint32_t DEFAULT_CHECKBLOCKS{6};
inline constexpr uint32_t DEFAULT_CHECKLEVEL{3};
inline constexpr int32_t DEFAULT_ADDRMAN_CONSISTENCY_CHECKS{0};
inline constexpr bool DEFAULT_ACCEPT_STALE_FEE_ESTIMATES{false};

// Peer connections.
inline constexpr bool DEFAULT_BLOCKSONLY{false};
inline constexpr uint32_t DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN{100};
/** Short-lived connections of -privatebroadcast, counted apart as well. */
inline constexpr int32_t MAX_PRIVATE_BROADCAST_CONNECTIONS{64};
/** File descriptors kept for everything but sockets: databases, block files, the log. */
inline constexpr int32_t MIN_CORE_FDS{9};
/** The most file descriptors the node uses, whatever the system allows. */
inline constexpr int32_t MAX_USABLE_FDS{1024};
inline constexpr uint32_t DEFAULT_MISBEHAVING_BANTIME{60 * 60 * 24};
inline constexpr bool DEFAULT_DNSSEED{true};
inline constexpr bool DEFAULT_FIXEDSEEDS{true};
inline constexpr bool DEFAULT_FORCEDNSSEED{false};
inline constexpr bool DEFAULT_LISTEN{true};
inline constexpr bool DEFAULT_LISTEN_ONION{true};
inline constexpr char DEFAULT_MAX_UPLOAD_TARGET[]{"0M"};
inline constexpr bool DEFAULT_I2P_ACCEPT_INCOMING{true};
inline constexpr bool DEFAULT_V2_TRANSPORT{true};
inline constexpr bool DEFAULT_PEERBLOOMFILTERS{false};
inline constexpr bool DEFAULT_PEERBLOCKFILTERS{false};
inline constexpr bool DEFAULT_TXRECONCILIATION_ENABLE{false};
inline constexpr bool DEFAULT_PROXYRANDOMIZE{true};
inline constexpr uint16_t DEFAULT_TOR_CONTROL_PORT{9051};
inline constexpr bool DEFAULT_NATPMP{true};
inline constexpr bool DEFAULT_PRIVATE_BROADCAST{false};
/** Transactions announced to an inbound peer per second, on average (-txsendrate). */
inline constexpr uint32_t DEFAULT_TX_SEND_RATE{14};

// Block creation and RPC.
inline constexpr bool DEFAULT_MINING_WITHOUT_PEERS{false};
inline constexpr bool DEFAULT_REST_ENABLE{false};
inline constexpr bool DEFAULT_RPC_SERVER{false};

#endif // QUENTA_INIT_OPTION_DEFAULTS_H
