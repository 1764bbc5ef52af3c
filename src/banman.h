// The node's list of banned and discouraged peers, kept in "banlist.json"
// between runs.
//
// Stand-in until the peer-to-peer layer lands: it has the class's name,
// construction and periodic write, keeps bans and discouragements in memory
// only, and reads and writes nothing.
//
// Thread-safety: every operation takes the manager's own leaf mutex; any
// thread may call it.
#ifndef QUENTA_BANMAN_H
#define QUENTA_BANMAN_H

#include <netaddress.h>
#include <sync.h>
#include <util/fs.h>
#include <util/time.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

class BanMan
{
public:
    BanMan(const fs::path& /*ban_file*/, int64_t default_ban_time) : m_default_ban_time{default_ban_time} {}
    BanMan(const BanMan&) = delete;
    BanMan& operator=(const BanMan&) = delete;

    /**
     * Bans the subnet until `offset` seconds from now, or until the time
     * `offset` when `since_unix_epoch`; an offset of 0 or less means the
     * default ban time from now. A later end replaces an earlier one.
     */
    void Ban(const CSubNet& subnet, int64_t offset = 0, bool since_unix_epoch = false) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        if (offset <= 0) {
            offset = m_default_ban_time;
            since_unix_epoch = false;
        }
        const int64_t until{since_unix_epoch ? offset : GetTimeSeconds() + offset};
        LOCK(m_mutex);
        for (auto& [banned, banned_until] : m_bans) {
            if (banned == subnet) {
                banned_until = std::max(banned_until, until);
                return;
            }
        }
        m_bans.emplace_back(subnet, until);
    }
    void Ban(const CNetAddr& address, int64_t offset = 0, bool since_unix_epoch = false) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        Ban(CSubNet{address}, offset, since_unix_epoch);
    }
    /** Whether an unexpired ban's subnet holds the address. */
    bool IsBanned(const CNetAddr& address) const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        const int64_t now{GetTimeSeconds()};
        LOCK(m_mutex);
        return std::ranges::any_of(m_bans, [&](const auto& ban) { return ban.second > now && ban.first.Match(address); });
    }
    void MarkDiscouraged(const CNetAddr& address) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        m_discouraged.insert(address.GetAddrBytes());
    }
    bool IsAddressDiscouraged(const CNetAddr& address) const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        return m_discouraged.contains(address.GetAddrBytes());
    }

    /** Writes the ban list when it changed; there is nothing to write. */
    void DumpBanlist() {}

private:
    const int64_t m_default_ban_time;
    mutable Mutex m_mutex;
    /** (subnet, end of the ban in seconds since the epoch). */
    std::vector<std::pair<CSubNet, int64_t>> m_bans GUARDED_BY(m_mutex);
    std::set<std::vector<unsigned char>> m_discouraged GUARDED_BY(m_mutex);
};

#endif // QUENTA_BANMAN_H
