#include <common/args.h>

#include <common/settings_json.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>

#include <algorithm>
#include <stdexcept>

namespace {

/** A JSON number that an integer lookup can take: one that fits 64 bits, signed or not. */
bool IsIntegerNumber(const common::SettingValue& value)
{
    try {
        (void)value.GetInteger<int64_t>();
        return true;
    } catch (const std::exception&) {
    }
    try {
        (void)value.GetInteger<uint64_t>();
        return true;
    } catch (const std::exception&) {
    }
    return false;
}

} // namespace

bool IsReadableSettingValue(const common::SettingValue& value)
{
    if (value.IsNull() || value.IsBool() || value.IsStr()) return true;
    if (value.IsNum()) return IsIntegerNumber(value);
    if (!value.IsArray()) return false;
    // Only the list lookup reads a list, and it takes bools and texts.
    const auto& items{value.Values()};
    return std::all_of(items.begin(), items.end(), [](const common::SettingValue& item) { return item.IsBool() || item.IsStr(); });
}

std::string InvalidSettingMessage(std::string_view key, const common::SettingValue& value, const fs::path& settings_file)
{
    return strprintf("Found invalid value %s for setting %s in settings file %s", value.WriteText(), key, PathToString(settings_file));
}

bool ArgsManager::GetSettingsFilePath(fs::path* filepath, bool temp, bool backup) const
{
    fs::path settings{GetPathOption("-settings", QUENTA_SETTINGS_FILENAME)};
    if (settings.empty()) return false;
    if (backup) settings += ".bak";
    if (filepath) {
        if (temp) settings += ".tmp";
        *filepath = AbsPathJoin(GetNetDataDir(), settings);
    }
    return true;
}

bool ArgsManager::ReadSettingsFile(std::vector<std::string>* errors)
{
    fs::path path;
    if (!GetSettingsFilePath(&path)) return true;

    LOCK(m_registry_mutex);
    m_sources.rw_settings.clear();
    m_settings_file.reset();
    std::vector<std::string> read_errors;
    if (!common::ReadSettingsJson(path, m_sources.rw_settings, read_errors)) {
        SaveErrors(std::move(read_errors), errors);
        return false;
    }
    for (const auto& [key, value] : m_sources.rw_settings) {
        // Unknown keys are kept, and written back by the next write.
        if (!FindOptionFlags_("-" + SplitOptionKey(key).m_option_name)) {
            LogWarning("Ignoring unknown rw_settings value %s", key);
        } else if (!IsReadableSettingValue(value)) {
            // Found now, the fault stops start-up with the file named, not a later lookup.
            SaveErrors({InvalidSettingMessage(key, value, path)}, errors);
            m_sources.rw_settings.clear();
            return false;
        }
    }
    m_settings_file = path;
    return true;
}

bool ArgsManager::WriteSettingsFile(std::vector<std::string>* errors, bool backup) const
{
    fs::path path;
    fs::path path_tmp;
    if (!GetSettingsFilePath(&path, /*temp=*/false, backup) || !GetSettingsFilePath(&path_tmp, /*temp=*/true, backup)) {
        throw std::logic_error("Attempt to write settings file when dynamic settings are disabled.");
    }

    LOCK(m_registry_mutex);
    std::vector<std::string> write_errors;
    // The new content replaces the old file only by a rename, so a failed write leaves it intact.
    if (!common::WriteSettingsJson(path_tmp, m_sources.rw_settings, write_errors)) {
        SaveErrors(std::move(write_errors), errors);
        return false;
    }
    if (!RenameOver(path_tmp, path)) {
        SaveErrors({strprintf("Failed renaming settings file %s to %s\n", PathToString(path_tmp), PathToString(path))}, errors);
        return false;
    }
    return true;
}
