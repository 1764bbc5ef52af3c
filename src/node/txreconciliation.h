// Registration of peers for transaction reconciliation (BIP 330): during the
// handshake each side offers a random salt; once both salts are known the
// connection's two reconciliation keys are derived from them. Only this
// registration exists; no reconciliation rounds are run.
//
// A peer goes: absent -> pre-registered (our salt, at its "version") ->
// registered (keys, at its "sendtxrcncl") -> absent again when the peer
// manager forgets it (a handshake that did not complete registration, or the
// end of the connection). A registered peer cannot register again.
//
// Thread-safety: every member may be called from any thread; one mutex
// serializes all of them.
#ifndef QUENTA_NODE_TXRECONCILIATION_H
#define QUENTA_NODE_TXRECONCILIATION_H

#include <net_transport.h>

#include <cstdint>
#include <memory>
#include <optional>

/** Our reconciliation protocol version. */
inline constexpr uint32_t TXRECONCILIATION_VERSION{1};

enum class ReconciliationRegisterResult {
    UnknownPeer = 0,
    Registered = 1,
    /** The peer was already registered: a protocol violation. */
    Duplicate = 2,
    /** The peer announced version 0: a protocol violation. */
    Violation = 3,
};

class TxReconciliationTracker
{
public:
    explicit TxReconciliationTracker(uint32_t recon_version);
    ~TxReconciliationTracker();
    TxReconciliationTracker(const TxReconciliationTracker&) = delete;
    TxReconciliationTracker& operator=(const TxReconciliationTracker&) = delete;

    /**
     * Draws our salt for the peer and keeps it unless the peer already has an entry (which keeps
     * its own). Returns the drawn salt, to be sent in our "sendtxrcncl".
     */
    uint64_t PreRegisterPeer(NodeId peer_id);

    /** Completes registration with the peer's "sendtxrcncl": derives the keys from both salts. */
    ReconciliationRegisterResult RegisterPeer(NodeId peer_id, bool is_peer_inbound, uint32_t peer_recon_version,
                                              uint64_t remote_salt);

    /** Drops whatever is known of the peer. */
    void ForgetPeer(NodeId peer_id);

    /** Whether the peer completed registration. */
    bool IsRegistered(NodeId peer_id) const;

    /** What registration settled for a peer. */
    struct PeerReconState {
        /** Whether our side opened the connection. */
        bool m_outbound_side;
        uint64_t m_key0;
        uint64_t m_key1;
    };
    /** The state of a registered peer; none for any other. */
    std::optional<PeerReconState> GetRegisteredState(NodeId peer_id) const;

private:
    class Impl;
    const std::unique_ptr<Impl> m_impl;
};

#endif // QUENTA_NODE_TXRECONCILIATION_H
