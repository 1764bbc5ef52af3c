#include <net_capture.h>

#include <common/args.h>
#include <logging.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <ios>
#include <vector>

CaptureMessageFn MessageCaptureHook{WriteCapturedMessage};

namespace {

/** Held for each append, so records of threads capturing for one peer never interleave. */
GlobalMutex g_capture_mutex;

} // namespace

void WriteCapturedMessageTo(const fs::path& dir, const CAddress& address, const std::string& msg_type,
                            std::span<const unsigned char> data, bool is_incoming)
{
    const int64_t now_micros{std::chrono::duration_cast<std::chrono::microseconds>(NodeClockNow().time_since_epoch()).count()};

    std::string peer_dir{address.ToAddrPortString()};
    std::ranges::replace(peer_dir, ':', '_');
    const fs::path base{dir / "message_capture" / PathFromUtf8String(peer_dir)};
    const fs::path path{base / (is_incoming ? "msgs_recv.dat" : "msgs_sent.dat")};

    std::vector<unsigned char> record;
    record.reserve(CNetMsgHeader::MESSAGE_TYPE_SIZE + 12 + data.size());
    for (int i{0}; i < 8; ++i) record.push_back(static_cast<unsigned char>(static_cast<uint64_t>(now_micros) >> (8 * i)));
    std::array<unsigned char, CNetMsgHeader::MESSAGE_TYPE_SIZE> type{};
    std::copy_n(msg_type.begin(), std::min(msg_type.size(), type.size()), type.begin());
    record.insert(record.end(), type.begin(), type.end());
    const auto size{static_cast<uint32_t>(data.size())};
    for (int i{0}; i < 4; ++i) record.push_back(static_cast<unsigned char>(size >> (8 * i)));
    record.insert(record.end(), data.begin(), data.end());

    LOCK(g_capture_mutex);
    fs::create_directories(base);
    AutoFile file{OpenCFile(path, "ab")};
    file.write(std::as_bytes(std::span{record}));
    if (file.fclose() != 0) {
        throw std::ios_base::failure{strprintf("Error closing %s after write, file contents are likely incomplete", PathToString(path))};
    }
}

void WriteCapturedMessage(const CAddress& address, const std::string& msg_type, std::span<const unsigned char> data,
                          bool is_incoming)
{
    WriteCapturedMessageTo(g_option_registry.GetNetDataDir(), address, msg_type, data, is_incoming);
}

void CaptureMessage(const CAddress& address, const std::string& msg_type, std::span<const unsigned char> data, bool is_incoming)
{
    try {
        MessageCaptureHook(address, msg_type, data, is_incoming);
    } catch (const std::exception& e) {
        LogWarning("Could not capture %s message %s peer %s: %s\n", is_incoming ? "received" : "sent", msg_type,
                   address.ToAddrPortString(), e.what());
    }
}
