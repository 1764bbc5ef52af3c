#include <common/args.h>

#include <chainparamsbase.h>
#include <util/fs_helpers.h>

namespace {

/** The folder of the node's data inside the user's home directory. */
constexpr char DATA_DIR_FOLDER_NAME[]{".quenta"};

/** `dir` plus the selected network's subdirectory; the directory itself on a network without one. */
fs::path WithNetworkSubdir(fs::path dir)
{
    const std::string& subdir{CurrentBaseChainParams().data_subdir};
    if (!subdir.empty()) dir /= subdir;
    return dir;
}

} // namespace

fs::path ArgsManager::GetPathOption(const std::string& name, const fs::path& def) const
{
    LOCK(m_registry_mutex);
    return GetPathOption_(name, def);
}

fs::path ArgsManager::GetPathOption_(const std::string& name, const fs::path& def) const
{
    const common::SettingValue value{QuerySetting_(name)};
    if (common::IsNegation(value)) return {};
    const std::string text{SettingValueToStringOr(value, "")};
    if (text.empty()) return def;
    fs::path path{PathFromUtf8String(text).lexically_normal()};
    // "a/b/" names the directory a/b itself.
    if (!path.has_filename()) path = path.parent_path();
    return path;
}

fs::path DefaultDataDirectory()
{
    // The platform's two per-user folders are both the home directory; an existing folder under
    // the first is kept, a fresh one settles under the second.
    const fs::path roaming{GetSpecialFolderPath(SpecialFolder::RoamingAppData) / DATA_DIR_FOLDER_NAME};
    if (fs::exists(roaming)) return roaming;
    return GetSpecialFolderPath(SpecialFolder::LocalAppData) / DATA_DIR_FOLDER_NAME;
}

bool CheckDataDirOption(const ArgsManager& args)
{
    const fs::path datadir{args.GetPathOption("-datadir")};
    return datadir.empty() || fs::is_directory(fs::absolute(datadir));
}

fs::path ArgsManager::ResolveDataDir_(bool net_specific) const
{
    fs::path& cache{net_specific ? m_net_datadir_cache : m_base_datadir_cache};
    if (!cache.empty()) return cache;

    const fs::path datadir{GetPathOption_("-datadir")};
    if (!datadir.empty()) {
        // A -datadir that names no directory is never cached, so each query checks it again.
        fs::path absolute{fs::absolute(datadir)};
        if (!fs::is_directory(absolute)) return {};
        cache = std::move(absolute);
    } else {
        cache = DefaultDataDirectory();
    }
    if (net_specific) cache = WithNetworkSubdir(cache);
    return cache;
}

fs::path ArgsManager::GetBaseDataDir() const
{
    LOCK(m_registry_mutex);
    return ResolveDataDir_(/*net_specific=*/false);
}

fs::path ArgsManager::GetNetDataDir() const
{
    LOCK(m_registry_mutex);
    return ResolveDataDir_(/*net_specific=*/true);
}

fs::path ArgsManager::GetBlocksDirPath() const
{
    LOCK(m_registry_mutex);
    if (!m_blocks_dir_cache.empty()) return m_blocks_dir_cache;

    fs::path dir;
    if (!QuerySetting_("-blocksdir").IsNull()) {
        // -blocksdir replaces the base data directory. A negated -blocksdir names no directory
        // either, and is reported the same way.
        const fs::path blocksdir{GetPathOption_("-blocksdir")};
        if (blocksdir.empty()) return {};
        dir = fs::absolute(blocksdir);
        if (!fs::is_directory(dir)) return {};
    } else {
        dir = ResolveDataDir_(/*net_specific=*/false);
        // Never fall back to a directory relative to the working directory.
        if (!dir.is_absolute()) return {};
    }
    dir = WithNetworkSubdir(std::move(dir)) / "blocks";
    fs::create_directories(dir);
    m_blocks_dir_cache = dir;
    return dir;
}

fs::path AbsPathForOption(const ArgsManager& args, const fs::path& path, bool net_specific)
{
    if (path.empty() || path.is_absolute()) return path;
    return AbsPathJoin(net_specific ? args.GetNetDataDir() : args.GetBaseDataDir(), path);
}
