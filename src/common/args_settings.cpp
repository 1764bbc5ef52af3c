#include <common/args.h>

#include <common/settings_json.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>

#include <stdexcept>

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
    std::vector<std::string> read_errors;
    if (!common::ReadSettingsJson(path, m_sources.rw_settings, read_errors)) {
        SaveErrors(std::move(read_errors), errors);
        return false;
    }
    for (const auto& [key, value] : m_sources.rw_settings) {
        // Unknown keys are kept, and written back by the next write.
        if (!FindOptionFlags_("-" + SplitOptionKey(key).m_option_name)) {
            LogWarning("Ignoring unknown rw_settings value %s", key);
        }
    }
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
