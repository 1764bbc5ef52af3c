#include <node/txreconciliation.h>

#include <crypto/common.h>
#include <hash.h>
#include <logging.h>
#include <random.h>
#include <sync.h>
#include <uint256.h>

#include <algorithm>
#include <unordered_map>
#include <variant>

namespace {

/** Both sides hash the two salts in the same order, so they derive the same keys. */
TxReconciliationTracker::PeerReconState DeriveState(bool outbound_side, uint64_t salt1, uint64_t salt2)
{
    HashWriter hasher{TaggedHash("Tx Relay Salting")};
    hasher << std::min(salt1, salt2) << std::max(salt1, salt2);
    const uint256 digest{hasher.GetSHA256()};
    return {outbound_side, ReadLE64(digest.data()), ReadLE64(digest.data() + 8)};
}

} // namespace

class TxReconciliationTracker::Impl
{
public:
    explicit Impl(uint32_t recon_version) : m_our_version{recon_version} {}

    uint64_t PreRegisterPeer(NodeId peer_id) EXCLUSIVE_LOCKS_REQUIRED(!m_states_mutex)
    {
        LOCK(m_states_mutex);
        LogDebug(BCLog::TXRECONCILIATION, "Pre-register peer=%d\n", peer_id);
        const uint64_t local_salt{FastRandomContext{}.Next64()};
        m_peer_states.try_emplace(peer_id, local_salt);
        return local_salt;
    }

    ReconciliationRegisterResult RegisterPeer(NodeId peer_id, bool is_peer_inbound, uint32_t peer_recon_version,
                                              uint64_t remote_salt) EXCLUSIVE_LOCKS_REQUIRED(!m_states_mutex)
    {
        LOCK(m_states_mutex);
        const auto it{m_peer_states.find(peer_id)};
        if (it == m_peer_states.end()) return ReconciliationRegisterResult::UnknownPeer;
        const uint64_t* local_salt{std::get_if<uint64_t>(&it->second)};
        if (!local_salt) return ReconciliationRegisterResult::Duplicate;
        // Versions are backward compatible: the common one is the lower; 0 is no version at all.
        if (std::min(peer_recon_version, m_our_version) == 0) return ReconciliationRegisterResult::Violation;
        LogDebug(BCLog::TXRECONCILIATION, "Register peer=%d (inbound=%i)\n", peer_id, is_peer_inbound);
        it->second = DeriveState(!is_peer_inbound, *local_salt, remote_salt);
        return ReconciliationRegisterResult::Registered;
    }

    void ForgetPeer(NodeId peer_id) EXCLUSIVE_LOCKS_REQUIRED(!m_states_mutex)
    {
        LOCK(m_states_mutex);
        if (m_peer_states.erase(peer_id) > 0) {
            LogDebug(BCLog::TXRECONCILIATION, "Forget txreconciliation state of peer=%d\n", peer_id);
        }
    }

    std::optional<PeerReconState> GetRegisteredState(NodeId peer_id) const EXCLUSIVE_LOCKS_REQUIRED(!m_states_mutex)
    {
        LOCK(m_states_mutex);
        const auto it{m_peer_states.find(peer_id)};
        if (it == m_peer_states.end()) return std::nullopt;
        const PeerReconState* state{std::get_if<PeerReconState>(&it->second)};
        if (!state) return std::nullopt;
        return *state;
    }

private:
    mutable Mutex m_states_mutex;
    const uint32_t m_our_version;
    /** Our salt while the peer is pre-registered, the derived state once it registered. */
    std::unordered_map<NodeId, std::variant<uint64_t, PeerReconState>> m_peer_states GUARDED_BY(m_states_mutex);
};

TxReconciliationTracker::TxReconciliationTracker(uint32_t recon_version)
    : m_impl{std::make_unique<Impl>(recon_version)} {}

TxReconciliationTracker::~TxReconciliationTracker() = default;

uint64_t TxReconciliationTracker::PreRegisterPeer(NodeId peer_id)
{
    return m_impl->PreRegisterPeer(peer_id);
}

ReconciliationRegisterResult TxReconciliationTracker::RegisterPeer(NodeId peer_id, bool is_peer_inbound,
                                                                   uint32_t peer_recon_version, uint64_t remote_salt)
{
    return m_impl->RegisterPeer(peer_id, is_peer_inbound, peer_recon_version, remote_salt);
}

void TxReconciliationTracker::ForgetPeer(NodeId peer_id)
{
    m_impl->ForgetPeer(peer_id);
}

bool TxReconciliationTracker::IsRegistered(NodeId peer_id) const
{
    return m_impl->GetRegisteredState(peer_id).has_value();
}

std::optional<TxReconciliationTracker::PeerReconState> TxReconciliationTracker::GetRegisteredState(NodeId peer_id) const
{
    return m_impl->GetRegisteredState(peer_id);
}
