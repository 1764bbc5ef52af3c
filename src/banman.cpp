#include <banman.h>

#include <logging.h>
#include <node/ui_signals.h>
#include <util/time.h>
#include <util/translation.h>

#include <chrono>

namespace {

int64_t MillisSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClockNow() - start).count();
}

} // namespace

Mutex BanMan::g_dump_mutex;

BanMan::BanMan(fs::path ban_file, NodeUiSignals* ui_signals, int64_t default_ban_time)
    : m_ui_signals{ui_signals}, m_ban_db{std::move(ban_file)}, m_default_ban_time{default_ban_time}
{
    LoadBanlist();
    DumpBanlist();
}

BanMan::~BanMan()
{
    DumpBanlist();
}

void BanMan::LoadBanlist()
{
    if (m_ui_signals) m_ui_signals->InitMessage(_("Loading banlist…").translated);
    bool swept{false};
    {
        LOCK(m_banned_mutex);
        const auto start{SteadyClockNow()};
        if (m_ban_db.Read(m_banned)) {
            swept = SweepBanned();
            LogDebug(BCLog::NET, "Loaded %d banned node addresses/subnets %dms\n", m_banned.size(), MillisSince(start));
        } else {
            LogInfo("Recreating the banlist database");
            // A file that exists but could not be used may still hold the operator's bans: it is
            // moved aside rather than overwritten by the fresh list.
            m_ban_db.KeepUnreadable();
            m_banned.clear();
            m_is_dirty = true;
        }
    }
    if (swept) NotifyBanListChanged();
}

void BanMan::DumpBanlist()
{
    LOCK(g_dump_mutex);
    banmap_t bans;
    bool swept;
    bool dirty;
    {
        LOCK(m_banned_mutex);
        swept = SweepBanned();
        dirty = m_is_dirty;
        if (dirty) {
            bans = m_banned;
            m_is_dirty = false;
        }
    }
    if (swept) NotifyBanListChanged();
    if (!dirty) return;

    const auto start{SteadyClockNow()};
    if (!m_ban_db.Write(bans)) {
        // Retried by the next dump.
        LOCK(m_banned_mutex);
        m_is_dirty = true;
    }
    LogDebug(BCLog::NET, "Flushed %d banned node addresses/subnets to disk %dms\n", bans.size(), MillisSince(start));
}

void BanMan::NotifyBanListChanged() const
{
    if (m_ui_signals) m_ui_signals->BannedListChanged();
}

bool BanMan::SweepBanned()
{
    AssertLockHeld(m_banned_mutex);
    const int64_t now{GetTimeSeconds()};
    bool removed{false};
    for (auto it{m_banned.begin()}; it != m_banned.end();) {
        const auto& [sub_net, record]{*it};
        if (!sub_net.IsValid() || record.m_ban_until < now) {
            LogDebug(BCLog::NET, "Removed banned node address/subnet: %s\n", sub_net.ToString());
            it = m_banned.erase(it);
            m_is_dirty = true;
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

void BanMan::Ban(const CNetAddr& address, int64_t ban_time_offset, bool since_unix_epoch)
{
    Ban(CSubNet{address}, ban_time_offset, since_unix_epoch);
}

void BanMan::Ban(const CSubNet& sub_net, int64_t ban_time_offset, bool since_unix_epoch)
{
    const int64_t now{GetTimeSeconds()};
    int64_t ban_until;
    if (ban_time_offset <= 0) {
        ban_until = now + m_default_ban_time;
    } else {
        ban_until = since_unix_epoch ? ban_time_offset : now + ban_time_offset;
    }
    {
        LOCK(m_banned_mutex);
        CBanRecord& record{m_banned[sub_net]};
        if (record.m_ban_until >= ban_until) return;
        record = CBanRecord{now, ban_until};
        m_is_dirty = true;
    }
    NotifyBanListChanged();
    DumpBanlist();
}

bool BanMan::Unban(const CNetAddr& address)
{
    return Unban(CSubNet{address});
}

bool BanMan::Unban(const CSubNet& sub_net)
{
    {
        LOCK(m_banned_mutex);
        if (m_banned.erase(sub_net) == 0) return false;
        m_is_dirty = true;
    }
    NotifyBanListChanged();
    DumpBanlist();
    return true;
}

void BanMan::ClearAllBans()
{
    {
        LOCK(m_banned_mutex);
        m_banned.clear();
        m_is_dirty = true;
    }
    DumpBanlist();
    NotifyBanListChanged();
}

bool BanMan::IsBanned(const CNetAddr& address) const
{
    const int64_t now{GetTimeSeconds()};
    LOCK(m_banned_mutex);
    for (const auto& [sub_net, record] : m_banned) {
        if (record.m_ban_until > now && sub_net.Match(address)) return true;
    }
    return false;
}

bool BanMan::IsBanned(const CSubNet& sub_net) const
{
    const int64_t now{GetTimeSeconds()};
    LOCK(m_banned_mutex);
    const auto it{m_banned.find(sub_net)};
    return it != m_banned.end() && it->second.m_ban_until > now;
}

void BanMan::MarkDiscouraged(const CNetAddr& address)
{
    const std::vector<uint8_t> key{address.GetAddrBytes()};
    LOCK(m_banned_mutex);
    m_discouraged.insert(key);
}

bool BanMan::IsAddressDiscouraged(const CNetAddr& address) const
{
    const std::vector<uint8_t> key{address.GetAddrBytes()};
    LOCK(m_banned_mutex);
    return m_discouraged.contains(key);
}

void BanMan::GetBanned(banmap_t& bans)
{
    bool swept;
    {
        LOCK(m_banned_mutex);
        swept = SweepBanned();
        bans = m_banned;
    }
    if (swept) NotifyBanListChanged();
}
