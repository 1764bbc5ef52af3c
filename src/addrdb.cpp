#include <addrdb.h>

#include <addrman.h>
#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/settings_json.h>
#include <hash.h>
#include <init/option_defaults.h>
#include <logging.h>
#include <logging/timer.h>
#include <quenta-build-config.h> // IWYU pragma: keep
#include <random.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ios>
#include <stdexcept>
#include <system_error>

namespace {

/** Names drawn before giving up on finding a free temporary name. */
constexpr int MAX_TEMP_NAME_ATTEMPTS{64};

/** The file does not exist (any other open failure counts as unreadable). */
class DbNotFoundError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

template <typename Data>
bool SerializeDB(AutoFile& file, const Data& data)
{
    try {
        HashedFileWriter writer{file};
        writer << CurrentChainParams().MessageStart() << data;
        file << writer.GetHash();
    } catch (const std::exception& e) {
        LogError("%s: Serialize or I/O error - %s\n", "SerializeDB", e.what());
        return false;
    }
    return true;
}

template <typename Data>
bool SerializeFileDB(std::string_view prefix, const fs::path& path, const Data& data)
{
    // The temporary file sits beside the final one, so that the rename never crosses file systems.
    FastRandomContext rng;
    fs::path temp_path;
    AutoFile file{CreateTempDBFile(path.parent_path(), prefix, rng, temp_path)};
    std::error_code ec;
    if (file.IsNull()) {
        // Nothing was created: whatever holds the name is not ours to remove.
        LogError("%s: Failed to open file %s\n", "SerializeFileDB", PathToString(temp_path));
        return false;
    }
    if (!SerializeDB(file, data)) {
        (void)file.fclose();
        fs::remove(temp_path, ec);
        return false;
    }
    if (!file.Commit()) {
        (void)file.fclose();
        fs::remove(temp_path, ec);
        LogError("%s: Failed to flush file %s\n", "SerializeFileDB", PathToString(temp_path));
        return false;
    }
    if (file.fclose() != 0) {
        const int err{errno};
        fs::remove(temp_path, ec);
        LogError("Failed to close file %s after commit: %s", PathToString(temp_path), SysErrorText(err));
        return false;
    }
    if (!RenameOver(temp_path, path)) {
        fs::remove(temp_path, ec);
        LogError("%s: Rename-into-place failed\n", "SerializeFileDB");
        return false;
    }
    return true;
}

/** Reads magic, body and checksum; throws DbNotFoundError, or std::ios_base::failure and its kin. */
template <typename Data>
void DeserializeFileDB(const fs::path& path, Data&& data)
{
    AutoFile file{OpenCFile(path, "rb")};
    if (file.IsNull()) {
        const int err{errno};
        if (err == ENOENT) throw DbNotFoundError{PathToString(path)};
        throw std::ios_base::failure(strprintf("Cannot open %s: %s", PathToString(path), SysErrorText(err)));
    }
    HashVerifier<AutoFile> verifier{file};
    MessageStartChars magic;
    verifier >> magic;
    if (magic != CurrentChainParams().MessageStart()) throw std::ios_base::failure("Invalid network magic number");
    verifier >> data;
    // The checksum itself is read past the verifier, so that it is not hashed.
    uint256 checksum;
    file >> checksum;
    if (checksum != verifier.GetHash()) throw std::ios_base::failure("Checksum mismatch, data corrupted");
}

std::unique_ptr<AddrMan> MakeAddrman(const NetGroupManager& netgroupman, const ArgsManager& args)
{
    const int32_t check_ratio{std::clamp<int32_t>(
        args.GetIntOption<int32_t>("-checkaddrman", DEFAULT_ADDRMAN_CONSISTENCY_CHECKS), 0, 1'000'000)};
    return std::make_unique<AddrMan>(netgroupman, /*deterministic=*/args.HasTestOption("addrman"), check_ratio);
}

} // namespace

std::string TempDBFileName(std::string_view prefix, uint16_t random_bits)
{
    return strprintf("%s.%04x", prefix, random_bits);
}

FILE* CreateTempDBFile(const fs::path& dir, std::string_view prefix, FastRandomContext& rng, fs::path& temp_path)
{
    for (int attempt{0}; attempt < MAX_TEMP_NAME_ATTEMPTS; ++attempt) {
        temp_path = dir / TempDBFileName(prefix, static_cast<uint16_t>(rng.NextBits(16)));
        if (FILE* file{CreateNewCFile(temp_path)}) return file;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

bool WritePeersFile(const ArgsManager& args, const AddrMan& addrman)
{
    return SerializeFileDB("peers", args.GetNetDataDir() / "peers.dat", addrman);
}

util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args)
{
    auto addrman{MakeAddrman(netgroupman, args)};
    const auto start{SteadyClockNow()};
    const fs::path path{args.GetNetDataDir() / "peers.dat"};
    try {
        DeserializeFileDB(path, *addrman);
        LogInfo("Loaded %i addresses from peers.dat %dms", addrman->Count(),
                std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClockNow() - start).count());
    } catch (const DbNotFoundError&) {
        addrman = MakeAddrman(netgroupman, args);
        LogInfo("Creating peers.dat because the file was not found (%s)", QuotedPath(path));
        WritePeersFile(args, *addrman);
    } catch (const InvalidAddrManVersionError&) {
        fs::path backup{path};
        backup += ".bak";
        if (!RenameOver(path, backup)) {
            return util::Error{_("Failed to rename invalid peers.dat file. Please move or delete it and try again.")};
        }
        addrman = MakeAddrman(netgroupman, args);
        LogWarning("Creating new peers.dat because the file version was not compatible (%s). Original backed up to peers.dat.bak",
                   QuotedPath(path));
        WritePeersFile(args, *addrman);
    } catch (const std::exception& e) {
        return util::Error{tinyformat::FormatTranslated(
            "Invalid or corrupt peers.dat (%s). If you believe this is a bug, please report it to %s. As a workaround, "
            "you can move the file (%s) out of the way (rename, move, or delete) to have a new one created on the next start.",
            e.what(), PACKAGE_BUGREPORT, QuotedPath(path))};
    }
    return addrman;
}

void DumpAnchors(const fs::path& anchors_db_path, const std::vector<CAddress>& anchors)
{
    BCLog::Timer<std::chrono::seconds> timer{
        "DumpAnchors", strprintf("Flush %d outbound block-relay-only peer addresses to anchors.dat", anchors.size())};
    SerializeFileDB("anchors", anchors_db_path, CAddress::V2_DISK(anchors));
}

std::vector<CAddress> ReadAnchors(const fs::path& anchors_db_path)
{
    std::vector<CAddress> anchors;
    try {
        DeserializeFileDB(anchors_db_path, CAddress::V2_DISK(anchors));
        LogInfo("Loaded %i addresses from %s", anchors.size(), QuotedPath(anchors_db_path.filename()));
    } catch (const std::exception&) {
        anchors.clear();
    }
    std::error_code ec;
    fs::remove(anchors_db_path, ec);
    return anchors;
}

namespace {

/** The key of the ban list file that holds the bans. */
constexpr char BANNED_NETS_KEY[]{"banned_nets"};

fs::path WithSuffix(fs::path path, std::string_view suffix)
{
    path += std::string{suffix};
    return path;
}

} // namespace

CBanDB::CBanDB(fs::path ban_list_path)
    : m_banlist_dat{WithSuffix(ban_list_path, ".dat")}, m_banlist_json{WithSuffix(ban_list_path, ".json")}
{
}

bool CBanDB::Write(const banmap_t& bans)
{
    std::vector<std::string> errors;
    FastRandomContext rng;
    fs::path temp_path;
    FILE* temp{CreateTempDBFile(m_banlist_json.parent_path(), "banlist", rng, temp_path)};
    if (temp == nullptr) {
        LogError("%s: Failed to open file %s\n", "CBanDB::Write", PathToString(temp_path));
        return false;
    }
    // The settings writer reopens the file by name; it was created above so that no existing
    // file or link was taken over.
    std::fclose(temp);
    std::error_code ec;
    if (!common::WriteSettingsJson(temp_path, {{BANNED_NETS_KEY, BanMapAsJson(bans)}}, errors)) {
        fs::remove(temp_path, ec);
        for (const std::string& error : errors) LogError("%s\n", error);
        return false;
    }
    if (!RenameOver(temp_path, m_banlist_json)) {
        fs::remove(temp_path, ec);
        LogError("Failed renaming ban list file %s to %s\n", PathToString(temp_path), PathToString(m_banlist_json));
        return false;
    }
    return true;
}

bool CBanDB::Read(banmap_t& bans)
{
    std::error_code ec;
    if (fs::exists(m_banlist_dat, ec)) {
        LogWarning("banlist.dat ignored because it can only be read by %s version 22.x. Remove %s to silence this warning.",
                   PACKAGE_NAME, QuotedPath(m_banlist_dat));
    }
    if (!fs::exists(m_banlist_json, ec)) return false;

    std::map<std::string, UniValue> settings;
    std::vector<std::string> errors;
    if (!common::ReadSettingsJson(m_banlist_json, settings, errors)) {
        for (const std::string& error : errors) LogWarning("Cannot load banlist %s: %s", PathToString(m_banlist_json), error);
        return false;
    }
    try {
        BanMapFromJson(settings[BANNED_NETS_KEY], bans);
    } catch (const std::runtime_error& e) {
        LogWarning("Cannot parse banlist %s: %s", PathToString(m_banlist_json), e.what());
        return false;
    }
    return true;
}

void CBanDB::KeepUnreadable()
{
    std::error_code ec;
    if (!fs::exists(m_banlist_json, ec)) return;
    const fs::path backup{WithSuffix(m_banlist_json, ".bak")};
    if (RenameOver(m_banlist_json, backup)) {
        LogWarning("Unusable ban list kept as %s", QuotedPath(backup));
    } else {
        LogWarning("Failed to keep the unusable ban list %s as %s", QuotedPath(m_banlist_json), QuotedPath(backup));
    }
}
