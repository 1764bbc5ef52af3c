// Where a key was derived from: the fingerprint of the BIP32 master key and
// the path of child numbers below it; and the writer of the PSBT records that
// map public keys to their origins.
//
// Thread-safety: plain values and a pure function.
#ifndef QUENTA_SCRIPT_KEYORIGIN_H
#define QUENTA_SCRIPT_KEYORIGIN_H

#include <pubkey.h>
#include <serialize.h>

#include <array>
#include <compare>
#include <cstdint>
#include <ios>
#include <map>
#include <vector>

struct KeyOriginRecord {
    /** First 4 bytes of the master key's key id. */
    std::array<unsigned char, 4> fingerprint{};
    /** Child numbers from the master key; bit 31 marks a hardened step. */
    std::vector<uint32_t> path;

    friend bool operator==(const KeyOriginRecord&, const KeyOriginRecord&) = default;
    friend auto operator<=>(const KeyOriginRecord&, const KeyOriginRecord&) = default;
};

/**
 * Writes one BIP174 derivation record per map entry, in map order: key part
 * = CompactSize length, the key type as a CompactSize, the public key; value
 * part = CompactSize length, the fingerprint, the path indices as 4-byte
 * little-endian numbers. A key with an invalid header throws
 * std::ios_base::failure before any byte of its entry is written.
 */
template <typename Stream>
void WriteHDKeypathMap(Stream& s, const std::map<CPubKey, KeyOriginRecord>& hd_keypaths, uint64_t key_type)
{
    for (const auto& [pubkey, origin] : hd_keypaths) {
        if (!pubkey.IsValid()) throw std::ios_base::failure("Invalid CPubKey being serialized");
        WriteCompactSize(s, GetSizeOfCompactSize(key_type) + pubkey.size());
        WriteCompactSize(s, key_type);
        s.write(std::as_bytes(std::span{pubkey.data(), pubkey.size()}));

        WriteCompactSize(s, 4 + 4 * origin.path.size());
        s.write(std::as_bytes(std::span{origin.fingerprint}));
        for (const uint32_t index : origin.path) ser_writedata32(s, index);
    }
}

#endif // QUENTA_SCRIPT_KEYORIGIN_H
