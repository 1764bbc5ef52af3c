// The ban list file read from arbitrary bytes: reading either fails or gives
// valid subnets with version-1 records, and a map written back reads again
// to the same map.
#include <addrdb.h>
#include <test/fuzz/fuzz.h>
#include <test/util/temp_dir.h>
#include <util/check.h>

#include <fstream>
#include <string>

FUZZ_TARGET(banlist_file, .seeds = {std::string{R"({"banned_nets": [{"version": 1, "ban_created": 1, "banned_until": 2, "address": "1.2.3.0/24"}]})"}})
{
    static const test::TempDir dir;
    const fs::path base{dir.path() / "banlist"};
    {
        std::ofstream file{dir.path() / "banlist.json", std::ios::binary | std::ios::trunc};
        file.write(reinterpret_cast<const char*>(buffer.data()), std::streamsize(buffer.size()));
    }
    CBanDB db{base};
    banmap_t bans;
    if (!db.Read(bans)) return;
    for (const auto& [sub_net, record] : bans) {
        Assert(sub_net.IsValid());
        Assert(record.m_version == CBanRecord::CURRENT_VERSION);
    }
    Assert(db.Write(bans));
    banmap_t again;
    Assert(db.Read(again));
    Assert(again == bans);
}
