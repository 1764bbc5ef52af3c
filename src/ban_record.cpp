#include <ban_record.h>

#include <logging.h>
#include <netbase.h>

CBanRecord::CBanRecord(const UniValue& json)
    : m_version{json.MemberAt("version").GetInteger<int32_t>()},
      m_create_time{json.MemberAt("ban_created").GetInteger<int64_t>()},
      m_ban_until{json.MemberAt("banned_until").GetInteger<int64_t>()}
{
}

UniValue CBanRecord::AsJson() const
{
    UniValue json{UniValue::VOBJ};
    json.AppendKeyValue("version", m_version);
    json.AppendKeyValue("ban_created", m_create_time);
    json.AppendKeyValue("banned_until", m_ban_until);
    return json;
}

UniValue BanMapAsJson(const banmap_t& bans)
{
    UniValue json{UniValue::VARR};
    for (const auto& [sub_net, record] : bans) {
        UniValue entry{record.AsJson()};
        entry.AppendKeyValue("address", sub_net.ToString());
        json.Append(std::move(entry));
    }
    return json;
}

void BanMapFromJson(const UniValue& bans_json, banmap_t& bans)
{
    for (const UniValue& entry : bans_json.Values()) {
        const int32_t version{entry.MemberAt("version").GetInteger<int32_t>()};
        if (version != CBanRecord::CURRENT_VERSION) {
            LogInfo("Dropping entry with unknown version (%s) from ban list\n", version);
            continue;
        }
        const std::string& text{entry.MemberAt("address").AsString()};
        const CSubNet sub_net{ParseSubNet(text)};
        if (!sub_net.IsValid()) {
            LogInfo("Dropping entry with unparseable address or subnet (%s) from ban list\n", text);
            continue;
        }
        bans.insert_or_assign(sub_net, CBanRecord{entry});
    }
}
