// One-byte message types of the encrypted transport. Inside an encrypted
// packet most message types travel as a single byte, a short id; any other
// type is written as a zero byte followed by its 12-byte text.
//
// Thread-safety: both tables are built during static initialisation and never
// change afterwards, so any thread may read them without a lock.
#ifndef QUENTA_V2_SHORT_IDS_H
#define QUENTA_V2_SHORT_IDS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

/** Message type by short id; id 0 introduces the text form and ids 29 to 36 are unassigned (empty). */
extern const std::array<std::string, 38> V2ShortMessageIds;

/** Message type to short id, built once; the first id of a type wins, so the empty type maps to 29. */
class V2ShortIdMap
{
public:
    V2ShortIdMap();

    /** The short id of `msg_type`, or nothing when it travels in the text form. */
    std::optional<uint8_t> Find(const std::string& msg_type) const;

private:
    std::unordered_map<std::string, uint8_t> m_ids;
};

extern const V2ShortIdMap g_v2_short_id_map;

/** Bytes of the text form: the zero byte and the 12-byte type field. */
inline constexpr size_t V2_LONG_TYPE_SIZE{13};

/**
 * Reads the type encoding from the front of decrypted packet contents and
 * advances `contents` past it. Nothing (with `contents` untouched) when the
 * contents are empty, the short id is 38 or above, or the text form is cut
 * short or holds anything but printable characters followed by NUL padding.
 */
std::optional<std::string> DecodeV2MessageType(std::span<const uint8_t>& contents);

#endif // QUENTA_V2_SHORT_IDS_H
