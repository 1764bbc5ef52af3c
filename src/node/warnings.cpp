#include <node/warnings.h>

#include <json/univalue.h>
#include <node/ui_signals.h>

#include <utility>

namespace node {

bool Warnings::Set(WarningId id, bilingual_str message)
{
    const bool inserted{WITH_LOCK(m_mutex, return m_warnings.try_emplace(id, std::move(message)).second)};
    if (inserted) g_ui_signals.NotifyAlertChanged();
    return inserted;
}

bool Warnings::Unset(WarningId id)
{
    const bool erased{WITH_LOCK(m_mutex, return m_warnings.erase(id) > 0)};
    if (erased) g_ui_signals.NotifyAlertChanged();
    return erased;
}

std::vector<bilingual_str> Warnings::GetMessages() const
{
    LOCK(m_mutex);
    std::vector<bilingual_str> messages;
    messages.reserve(m_warnings.size());
    for (const auto& [id, message] : m_warnings) messages.push_back(message);
    return messages;
}

UniValue GetWarningsForRpc(const Warnings& warnings, bool use_deprecated)
{
    const std::vector<bilingual_str> messages{warnings.GetMessages()};
    if (use_deprecated) return messages.empty() ? std::string{} : messages.back().original;
    UniValue list{UniValue::VARR};
    for (const bilingual_str& message : messages) list.Append(message.original);
    return list;
}

} // namespace node
