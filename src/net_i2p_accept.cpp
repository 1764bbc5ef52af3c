// Inbound I2P connections: the "i2paccept" thread listens through the
// persistent SAM session, advertises the node's I2P address while listening
// works, and turns each accepted stream into an inbound peer.

#include <net.h>

#include <net_local_addresses.h>

#include <algorithm>
#include <chrono>

void CConnman::ThreadI2PAccept()
{
    // After a failure the wait grows by a second per try, up to five minutes, so a
    // missing router is not hammered; an accepted stream resets it.
    static constexpr auto WAIT_STEP{std::chrono::seconds{1}};
    static constexpr auto MAX_WAIT{std::chrono::minutes{5}};

    i2p::Connection conn;
    bool advertising{false};
    while (!m_interrupt_net->IsInterrupted()) {
        std::chrono::seconds wait{WAIT_STEP};
        while (true) {
            if (!m_i2p_sam_session->Listen(conn)) {
                if (advertising && conn.local_addr.IsValid()) {
                    RemoveLocal(conn.local_addr);
                    advertising = false;
                }
            } else {
                if (!advertising) {
                    AddLocal(conn.local_addr, SCORE_MANUAL);
                    advertising = true;
                }
                if (m_i2p_sam_session->Accept(conn)) break;
            }
            if (!m_interrupt_net->SleepFor(wait)) return;
            if (wait < MAX_WAIT) wait += WAIT_STEP;
        }
        CreateNodeFromAcceptedSocket(std::move(conn.sock), NetPermissionFlags::None, conn.local_addr, conn.peer_addr);
    }
}
