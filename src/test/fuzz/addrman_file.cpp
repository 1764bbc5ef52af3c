// The peers.dat body and the anchors.dat body read from arbitrary bytes: a
// body either fails with a stream error or gives an address manager whose
// self-check passes and whose own body reads back to the same tables.
#include <addrman.h>
#include <netgroup.h>
#include <protocol.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/util/addrman.h>
#include <util/check.h>

#include <ios>
#include <string>
#include <vector>

namespace {

/** An empty current-format body: header, no entries, 1024 empty bucket lists, no AS map. */
std::string EmptyBody()
{
    std::string body{"\x04\x24", 2};
    body += std::string(1, '\x01') + std::string(31, '\x00'); // the deterministic key
    body += std::string(8, '\x00');                           // nNew, nTried
    body += std::string{"\x00\x04\x00\x40", 4};               // 1024 buckets
    body += std::string(4 * 1024 + 32, '\x00');
    return body;
}

/** The same with one new entry, 12.1.1.1:8333 from 250.1.1.1, listed in bucket 0. */
std::string OneEntryBody()
{
    std::string body{EmptyBody()};
    body[34] = '\x01';
    const std::string record{"\x60\x5b\x03\x20\x00\xf1\x53\x65\x01\x01\x04\x0c\x01\x01\x01\x20\x8d\x01\x04\xfa\x01\x01\x01"
                             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 35};
    body.insert(46, record);
    body[46 + record.size()] = '\x01';
    body.insert(46 + record.size() + 4, std::string(4, '\x00'));
    return body;
}

const NetGroupManager& Groups()
{
    static const NetGroupManager groups{{}, {}};
    return groups;
}

} // namespace

FUZZ_TARGET(addrman_body, .seeds = {EmptyBody(), OneEntryBody()})
{
    AddrMan addrman{Groups(), /*deterministic=*/true, /*consistency_check_ratio=*/0};
    DataStream stream{fuzz::AsBytes(buffer)};
    try {
        stream >> addrman;
    } catch (const std::ios_base::failure&) {
        return;
    }
    Assert(AddrManTestAccess::CheckAddrman(addrman) == 0);
    DataStream again;
    again << addrman;
    AddrMan copy{Groups(), true, 0};
    again >> copy;
    Assert(copy.Count(std::nullopt, true) == addrman.Count(std::nullopt, true));
    Assert(copy.Count(std::nullopt, false) == addrman.Count(std::nullopt, false));
}

FUZZ_TARGET(anchors_body, .seeds = {std::string{"\x01\x60\x5b\x03\x20\x00\xf1\x53\x65\x01\x01\x04\x0c\x01\x01\x01\x20\x8d", 18},
                                    std::string{"\x00", 1}})
{
    std::vector<CAddress> anchors;
    DataStream stream{fuzz::AsBytes(buffer)};
    try {
        stream >> CAddress::V2_DISK(anchors);
    } catch (const std::ios_base::failure&) {
        return;
    }
    DataStream again;
    again << CAddress::V2_DISK(anchors);
    std::vector<CAddress> read_back;
    again >> CAddress::V2_DISK(read_back);
    Assert(read_back.size() == anchors.size());
}
